// Drives a Tessary window through WebKitWebDriver (W3C WebDriver over HTTP) on a display of its own.
// Each test file makes one `Desktop`: its own Xvfb, its own driver (whose environment the program
// inherits), and sessions that each start the program afresh.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  for await (const chunk of xvfb.stdio[3]) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  return { process: xvfb, display: `:${text.trim()}` };
}

export class Desktop {
  // env: added to the program's environment; a function is given the desktop's scratch folder.
  // keyring: a session bus of its own with an unlocked keyring, for the profile keys.
  static async start(env = {}, { keyring = false } = {}) {
    const desk = new Desktop();
    desk.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-window-'));
    desk.xvfb = await startXvfb();
    const extra = typeof env === 'function' ? env(desk.folder) : env;
    desk.env = { ...process.env, DISPLAY: desk.xvfb.display, ...extra };
    delete desk.env.WAYLAND_DISPLAY;
    if (keyring) {
      desk.bus = spawn('dbus-run-session', ['--', 'sh', '-c',
        'echo -n window | gnome-keyring-daemon --unlock --components=secrets >/dev/null; echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000'],
      { env: desk.env, stdio: ['ignore', 'pipe', 'ignore'], detached: true });
      let text = '';
      for await (const chunk of desk.bus.stdout) {
        text += chunk;
        if (text.includes('\n')) break;
      }
      desk.env.DBUS_SESSION_BUS_ADDRESS = text.trim();
    }
    return desk;
  }

  async stop() {
    this.xvfb.process.kill();
    if (this.bus) process.kill(-this.bus.pid);
    fs.rmSync(this.folder, { recursive: true, force: true });
  }

  // Starts the program (with --automation first) under a driver of its own, which waits until the
  // page has loaded. WebKitWebDriver holds one session at a time, so each window has its own.
  // A session not made within `timeout` ms fails, and the program and its driver are ended. With
  // `log`, the program's standard error goes to that file (the driver would drop it).
  async open(binary, args = [], { timeout = 120_000, log } = {}) {
    const port = await freePort();
    if (log) {
      const shell = `${log}.sh`;
      fs.writeFileSync(shell, `#!/bin/sh\nexec ${quote(binary)} "$@" 2>>${quote(log)}\n`, { mode: 0o755 });
      binary = shell;
    }
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: this.env, stdio: 'ignore' });
    const base = `http://127.0.0.1:${port}`;
    try {
      for (let i = 0; ; i++) {
        try {
          if ((await fetch(`${base}/status`)).ok) break;
        } catch {}
        if (i === 100) throw new Error('WebKitWebDriver did not start');
        await sleep(50);
      }
      const answer = await call(base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } } },
      }, AbortSignal.timeout(timeout));
      return new Session(this, base, driver, answer.sessionId);
    } catch (error) {
      // The driver leaves a program it started running when it is killed.
      for (const pid of childrenOf(driver.pid)) process.kill(pid, 'SIGKILL');
      driver.kill();
      await once(driver, 'exit').catch(() => {});
      throw error;
    }
  }

  // The owner of the selection answers when its main loop gets to it, which on a loaded machine can
  // take longer than one xclip waits, so ask again until a deadline.
  async clipboard(deadlineMs = 30000) {
    const end = Date.now() + deadlineMs;
    for (;;) {
      try {
        const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o'], { env: this.env, timeout: 10000 });
        return stdout;
      } catch (e) {
        if (Date.now() >= end) throw e;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
  }
}

const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

async function call(base, method, url, body, signal) {
  const reply = await fetch(`${base}${url}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  const json = await reply.json();
  if (!reply.ok) throw new Error(`${method} ${url}: ${json.value?.error}: ${json.value?.message}`);
  return json.value;
}

export class Session {
  constructor(desk, base, driver, id) {
    this.desk = desk;
    this.base = base;
    this.driver = driver;
    this.id = id;
  }
  call(method, url, body) {
    return call(this.base, method, `/session/${this.id}${url}`, body);
  }
  // The program's process id while it runs, else undefined.
  program() {
    return childrenOf(this.driver.pid)[0];
  }
  // Ends the session; the driver closes the window, and the program ends with it.
  async close() {
    await this.call('DELETE', '').catch(() => {});
    this.driver.kill();
    await once(this.driver, 'exit').catch(() => {});
  }
  url() {
    return this.call('GET', '/url');
  }
  rect() {
    return this.call('GET', '/window/rect');
  }
  setRect(rect) {
    return this.call('POST', '/window/rect', rect);
  }
  // Runs a function body in the page; `args` become its arguments.
  run(body, ...args) {
    return this.call('POST', '/execute/sync', { script: body, args });
  }
  // Runs an async function's body in the page and answers what it returns.
  async runAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((value) => done({ value }), (error) => done({ error: String(error) }));`;
    const out = await this.call('POST', '/execute/async', { script, args });
    if (out.error !== undefined) throw new Error(out.error);
    return out.value;
  }
  // Waits until the page's expression is true.
  async until(expression, what, tries = 200) {
    for (let i = 0; i < tries; i++) {
      if (await this.run(`return !!(${expression});`)) return;
      await sleep(50);
    }
    throw new Error(`timed out waiting for ${what}`);
  }
  async find(css, using = 'css selector') {
    const found = await this.call('POST', '/element', { using, value: css });
    return Object.values(found)[0];
  }
  async click(css) {
    const element = await this.find(css);
    return this.call('POST', `/element/${element}/click`, {});
  }
  // Clicks the button whose text is exactly `text`.
  async press(text) {
    const element = await this.find(`//button[normalize-space()=${JSON.stringify(text)}]`, 'xpath');
    return this.call('POST', `/element/${element}/click`, {});
  }
  async type(css, text) {
    const element = await this.find(css);
    return this.call('POST', `/element/${element}/value`, { text });
  }
  keys(actions) {
    return this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }
  // A screenshot after two animation frames, so it shows the latest paint.
  async screenshot(file) {
    await this.runAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    const png = await this.call('GET', '/screenshot');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
  }
}

// A plain HTTP server on 127.0.0.1 that answers every request with `page` and counts the requests.
export async function countingServer(page = '<!doctype html><title>foreign</title><p>foreign</p>') {
  const http = await import('node:http');
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

export const testApp = process.env.TESSARY_WEBVIEW_TEST_APP;
