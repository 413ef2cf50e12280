// The bridge between the page and a command table, and who may use it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, countingServer, testApp } from './driver.mjs';

let desk, server, log;
before(async () => {
  server = await countingServer(`<!doctype html><title>foreign</title><script>
    window.tried = window.webkit.messageHandlers.tessary.postMessage({ command: 'create_profile', args: {} })
      .then((v) => ({ ok: v }), (e) => ({ error: e.message }));
  </script>`);
  desk = await Desktop.start((folder) => ({ TESSARY_DISPATCH_LOG: (log = path.join(folder, 'dispatched')) }));
});
after(async () => {
  await desk?.stop();
  await server?.close();
});

const dispatched = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);

test('a command reaches the table and its answer or its plain text comes back', async () => {
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web')]);
  try {
    await s.until('typeof window.__tessaryInvoke === "function"', 'the bridge');
    const cases = [
      // A lone surrogate would cut the text short if read as a plain string; it arrives as U+FFFD.
      { command: 'echo', args: { id: 'a\uD800bé' }, answer: { id: 'a\uFFFDbé' } },
      { command: 'echo', args: { text: 'x\uDC00\uD83D\uDE00\uD800' }, answer: { text: 'x\uFFFD\uD83D\uDE00\uFFFD' } },
      { command: 'echo', args: { text: 'a\\uD800 stays text', n: 1 }, answer: { text: 'a\\uD800 stays text', n: 1 } },
      { command: 'echo', args: undefined, answer: {} },
      // Answered from another thread, through the main loop.
      { command: 'later', args: { id: '7' }, answer: { id: '7' } },
      { command: 'progress', args: {}, answer: {} },
      { command: 'fail', args: { text: 'a message needs some text' }, error: 'a message needs some text' },
      { command: 'drop', args: {}, error: 'the engine thread has stopped' },
      // Built-in framework names are refused here; every other unknown name is the table's business.
      { command: 'plugin:window|close', args: {}, error: 'Command plugin:window|close not allowed by ACL' },
      { command: 'plugin:', args: {}, error: 'Command plugin: not allowed by ACL' },
      { command: 'core:app|version', args: {}, error: 'unknown command core:app|version' },
      { command: 'Send', args: {}, error: 'unknown command Send' },
    ];
    const results = await s.runAsync(
      `const out = [];
       for (const c of args[0]) {
         try { out.push({ answer: await window.__tessaryInvoke(c.command, c.args) }); }
         catch (e) { out.push({ error: e, type: typeof e }); }
       }
       return out;`,
      cases,
    );
    cases.forEach((c, i) => {
      if ('answer' in c) assert.deepEqual(results[i], { answer: c.answer }, c.command);
      else assert.deepEqual(results[i], { error: c.error, type: 'string' }, c.command);
    });
    const reached = dispatched().filter((name) => name !== 'session' && name !== 'status');
    assert.deepEqual(
      reached,
      cases.filter((c) => !c.command.startsWith('plugin:')).map((c) => c.command),
    );
    // The page cannot put its own function in the bridge's place.
    assert.equal(
      await s.run('window.__tessaryInvoke = () => 1; return typeof window.__tessaryInvoke("echo").then;'),
      'function',
    );
  } finally {
    await s.close();
  }
});

test('a foreign page shown in the view has no bridge and its posts are refused', async () => {
  fs.rmSync(log, { force: true });
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web'), '--allow-origin', server.origin]);
  try {
    await s.until('typeof window.__tessaryInvoke === "function"', 'the bridge');
    await s.run(`location.href = arguments[0] + '/foreign';`, server.origin);
    await s.until('document.title === "foreign" && window.tried', 'the foreign page');
    assert.equal(await s.url(), `${server.origin}/foreign`);
    assert.deepEqual(await s.runAsync('return await window.tried;'), {
      error: 'Command create_profile not allowed by ACL',
    });
    assert.equal(await s.run('return typeof window.__tessaryInvoke;'), 'undefined');
    assert.ok(!dispatched().includes('create_profile'));
  } finally {
    await s.close();
  }
});
