// Shared set-up of the browser tests: a static server for the built page on 127.0.0.1, headless
// Chromium through playwright-core, and a scripted stand-in for the shell's invoke bridge.
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { readFileSync, readdirSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '../../..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

export const distDir = process.env.TESSARY_WEB_DIST || join(repo, 'web', 'dist');
export const shotsDir = process.env.TESSARY_SCREENSHOTS || join(repo, 'build', 'web-screenshots');

const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; " +
  'connect-src ipc: http://ipc.localhost';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

function loadDist() {
  const files = new Map();
  const walk = (dir, prefix) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name), `${prefix}/${e.name}`);
      else files.set(`${prefix}/${e.name}`, readFileSync(join(dir, e.name)));
    }
  };
  walk(distDir, '');
  return files;
}

// The page through the asset table's own serving (TESSARY_PAGE_SERVER names the program), or a
// stand-in here that serves it the same way: unknown paths get the document, which carries the
// policy with the bundle's hash.
export async function startServer() {
  if (process.env.TESSARY_PAGE_SERVER) return startTableServer(process.env.TESSARY_PAGE_SERVER);
  const files = loadDist();
  const bundle = [...files.keys()].find((p) => p.endsWith('.js'));
  const hash = createHash('sha256').update(files.get(bundle)).digest('base64');
  const policy = `${POLICY}; script-src 'self' 'sha256-${hash}'`;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const key = files.has(path) ? path : '/index.html';
    const headers = { 'content-type': TYPES[extname(key)] ?? 'application/octet-stream' };
    if (key.endsWith('.html')) headers['content-security-policy'] = policy;
    res.writeHead(200, headers);
    res.end(files.get(key));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

async function startTableServer(program) {
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) ok(Number(out.trim()));
    });
    child.on('exit', (code) => fail(new Error(`${program} ended with ${code}`)));
  });
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise((ok) => {
        child.once('exit', ok);
        child.kill();
      }),
  };
}

export async function launch() {
  // playwright-core gives every launch a fresh, empty user data folder of its own. Every test opens
  // a context of its own, which is a window: without the window's preloaded address-bar popup and
  // the spare renderer made for a next navigation in that context, a page costs half the CPU. The
  // wrapper joins these features to the ones playwright-core turns off. The compositor in the
  // browser process, and no isolation of sites these frameless pages do not have, save a little more.
  const browser = await chromium.launch({
    executablePath: join(here, 'chromium.sh'),
    env: { ...process.env, TESSARY_CHROMIUM: process.env.CHROMIUM || '/usr/bin/chromium' },
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--in-process-gpu',
      '--disable-site-isolation-trials',
      '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,PreloadTopChromeWebUI,SpareRendererForSitePerProcess',
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// The stand-in bridge. Every call is recorded with the page clock's time; a handler answers it
// with a value, a promise, or a thrown or rejected value. `world` gives fixed answers: a value,
// or { reject: text } for a rejection.
function installStub(world) {
  const stub = {
    calls: [],
    pending: [],
    handlers: {},
    dialogs: 0,
    answer(cmd, value) {
      this.handlers[cmd] = () => structuredClone(value);
    },
    refuse(cmd, error) {
      this.handlers[cmd] = () => Promise.reject(error);
    },
    // Calls wait until settle() answers them, oldest first.
    defer(cmd) {
      this.handlers[cmd] = (args, call) =>
        new Promise((resolve, reject) => this.pending.push({ call, resolve, reject }));
    },
    settle(cmd, value, rejected = false) {
      const i = this.pending.findIndex((p) => p.call.cmd === cmd);
      if (i < 0) throw new Error(`no pending ${cmd}`);
      const [p] = this.pending.splice(i, 1);
      if (rejected) p.reject(value);
      else p.resolve(structuredClone(value));
    },
    count(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).length;
    },
  };
  for (const [cmd, v] of Object.entries(world)) {
    const only = v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 1;
    if (only && 'reject' in v) stub.refuse(cmd, v.reject);
    else if (only && 'defer' in v) stub.defer(cmd);
    else stub.answer(cmd, v);
  }
  window.__stub = stub;
  window.alert = () => {
    stub.dialogs += 1;
  };
  window.__tessaryInvoke = (cmd, args) => {
    const call = { cmd, args: structuredClone(args), at: Date.now(), end: null };
    stub.calls.push(call);
    const handler = stub.handlers[cmd];
    const finish = (x) => {
      call.end = Date.now();
      return x;
    };
    if (!handler) return Promise.reject(`the stub has no answer for ${cmd}`).finally(finish);
    try {
      return Promise.resolve(handler(args, call)).then(finish, (e) => {
        finish();
        throw e;
      });
    } catch (e) {
      finish();
      return Promise.reject(e);
    }
  };
}

// A fresh page on the built app with the stub in place. `clock` installs the page clock first.
export async function openPage(browser, url, world, { width = 1440, height = 900, clock, reducedMotion } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    reducedMotion: reducedMotion ? 'reduce' : 'no-preference',
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  if (clock) {
    // Time stands still until a test moves it. The clock runs from install to pauseAt, which may
    // take seconds on a loaded machine, so it starts well before the moment it stops at.
    await page.clock.install({ time: clock - 60_000 });
    await page.clock.pauseAt(clock + 1000);
  }
  await page.addInitScript(installStub, world);
  await page.goto(url);
  return { page, context, problems };
}

export function calls(page, cmd) {
  return page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd);
}

export function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  return page.screenshot({ path: join(shotsDir, `${name}.png`) });
}

// Waits, in real time, for something the page does on its own (promise chains, redraws). The page
// itself looks every 20 ms on its real timers, which the page clock leaves alone, so a look costs no
// round trip to the browser.
export async function until(page, fn, arg, what = 'condition') {
  try {
    await (await page.waitForFunction(fn, arg, { polling: 20, timeout: 30_000 })).dispose();
  } catch (e) {
    if (e.name === 'TimeoutError') throw new Error(`timed out waiting for ${what}`);
    throw e;
  }
}

// One page server and one browser for a test file, stopped after its last test.
export function sharedBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.chrome = await launch();
  });
  after(async () => {
    await env.chrome.close();
    await env.server.close();
  });
  return env;
}

// What in the view breaks its layout: a button or input field of another height than its kind
// has, or a fact's value broken over two lines. Empty when all is well.
export function layoutFaults(page) {
  return page.evaluate(() => {
    const heights = [
      ['.problems-btn', 32],
      ['.btn', 44],
      ['.icon-btn', 44],
      ['.copy-btn', 44],
      ['input.field', 44],
      ['.field', 44],
    ];
    const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.getAttribute('aria-label') ?? el.textContent).trim()}"`;
    const faults = [];
    for (const el of document.querySelectorAll('button, input')) {
      if (el.getClientRects().length === 0) continue;
      // A field's input sits inside the field's frame, which carries the height.
      const box = el.matches('.field input') ? el.closest('.field') : el;
      const high = Math.round(box.getBoundingClientRect().height);
      if (box.matches('.row')) {
        if (high < 64) faults.push(`${name(el)} is ${high} px high, under 64`);
        continue;
      }
      const rule = heights.find(([selector]) => box.matches(selector));
      if (!rule) faults.push(`${name(el)} has no height of its kind`);
      else if (high !== rule[1]) faults.push(`${name(el)} is ${high} px high, not ${rule[1]}`);
    }
    for (const dd of document.querySelectorAll('.fact dd')) {
      const walker = document.createTreeWalker(dd, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        if (t.textContent.trim() === '') continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (lines.size > 1) faults.push(`the fact value "${t.textContent.trim()}" wraps onto ${lines.size} lines`);
      }
    }
    return faults;
  });
}
