// The only road to the native side.
//
// The shell places one function on the page's global object before the page's script runs:
//
//   window.__tessaryInvoke(command, args) -> Promise
//
// `command` is one of the 17 command names (`session`, `create_profile`, `send`, ...), and `args`
// an object of string arguments under the keys `id`, `text` or `address` ({} for a command without
// arguments). The promise resolves with the command's JSON answer (a view record, a list, a
// string, a number or null) and rejects with the command's error text, a plain string (or an
// Error carrying it as its message), which the page shows unchanged. Under WebKitGTK the shell
// defines it in a user script over a script message handler that replies.
export const BRIDGE_NAME = '__tessaryInvoke';

export function invokeCommand(name, args = {}) {
  const bridge = globalThis[BRIDGE_NAME];
  if (typeof bridge !== 'function') {
    return Promise.reject(new Error('the page is not running inside the app'));
  }
  try {
    return Promise.resolve(bridge(name, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export const commands = {
  session: () => invokeCommand('session'),
  createProfile: () => invokeCommand('create_profile'),
  publish: () => invokeCommand('publish'),
  conversations: () => invokeCommand('conversations'),
  start: (address) => invokeCommand('start', { address }),
  accept: (id) => invokeCommand('accept', { id }),
  decline: (id) => invokeCommand('decline', { id }),
  dismissUnsent: (id) => invokeCommand('dismiss_unsent', { id }),
  send: (id, text) => invokeCommand('send', { id, text }),
  sync: () => invokeCommand('sync'),
  messages: (id) => invokeCommand('messages', { id }),
  status: () => invokeCommand('status'),
  identity: (address) => invokeCommand('identity', { address }),
  fund: () => invokeCommand('fund'),
  startOver: () => invokeCommand('start_over'),
  register: () => invokeCommand('register'),
  progress: () => invokeCommand('progress'),
};

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return 'Something went wrong.';
}
