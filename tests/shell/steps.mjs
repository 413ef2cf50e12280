// Steps through the real page that the program's window tests share: first-run setup, a chat
// started by one window and accepted by the other, and commands through the page's bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Desktop } from '../webview/driver.mjs';

export const heading = 'document.querySelector("main h1")?.textContent';
export const mainText = 'document.querySelector("main")?.innerText ?? ""';
export const lines = 'Array.from(document.querySelectorAll("ol.log .m-text"), (e) => e.textContent)';

// One command through the page's bridge: { answer } or { error }.
export const invoke = (s, command, args = {}) =>
  s.runAsync('try { return { answer: await window.__tessaryInvoke(args[0], args[1]) }; } catch (e) { return { error: e }; }',
    command, args);

// Runs the first-run setup from its panel titled `title`; answers the page's text when it stops short.
export async function setUp(s, name, shots, title = 'Create a test profile') {
  await s.until(`${heading} === ${JSON.stringify(title)}`, `${name}: the setup panel`, 600);
  await s.screenshot(path.join(shots, `${name}-1-setup.png`));
  await s.press('Set up');
  await s.until(`${heading} === "No chat open" || [...document.querySelectorAll("button")].some((b) => b.textContent === "Retry")`,
    `${name}: setup ends`, 1200);
  await s.screenshot(path.join(shots, `${name}-2-after-setup.png`));
  return (await s.run(`return ${heading};`)) === 'No chat open' ? null : await s.run(`return ${mainText};`);
}

// A reads B's address through B's copy button, starts a chat with it and sends `text`.
export async function startChat(desk, a, b, text) {
  await b.click('button[aria-label="Copy your address"]');
  const address = (await desk.clipboard()).trim();
  await a.press('New chat');
  await a.type('input[aria-label="Wallet address"]', address);
  await a.press('Start chat');
  await a.until('document.querySelector("form.composer input")', 'the composer', 600);
  await send(a, text);
}

// B sees the request on its next sync, accepts it and waits for `text`, the first message.
export async function acceptChat(b, text) {
  await b.until('document.querySelector("nav .row")', 'the request on B', 1200);
  await b.click('nav .row');
  await b.press('Accept');
  if (await b.run('return [...document.querySelectorAll("button")].some((x) => x.textContent.trim() === "Accept anyway");'))
    await b.press('Accept anyway');
  await b.until('document.querySelector("form.composer input")', "B's composer", 1200);
  await b.until(`${lines}.includes(${JSON.stringify(text)})`, 'the first message on B', 1200);
}

// Types `text` into the field. The driver drops characters beyond the Basic Multilingual Plane
// (emoji), so those are inserted as the input method would insert them.
export async function typeText(s, css, text) {
  for (const part of text.split(/([\u{10000}-\u{10FFFF}]+)/u)) {
    if (part === '') continue;
    if (part.codePointAt(0) < 0x10000) await s.type(css, part);
    else await s.run('document.querySelector(arguments[0]).focus(); document.execCommand("insertText", false, arguments[1]);', css, part);
  }
}

// Sends `text` in the open chat and waits until the window lists it.
export async function send(s, text) {
  await typeText(s, 'form.composer input', text);
  await s.press('Send');
  await s.until(`${lines}.includes(${JSON.stringify(text)})`, `the sent message ${JSON.stringify(text)}`, 1200);
}

// The Node.js ledger simulator on a port of its own (`args` go to it), and a desktop whose programs
// post to it and take their starter funds from its /fund route. Its programs are the simulator's
// own defaults (32 bytes of 7 and of 9). Answers { desk, sim, simOrigin, stop }.
export async function simulatorDesk(args = []) {
  const script = fileURLToPath(new URL('../../tools/ledger-sim/sim.js', import.meta.url));
  const sim = spawn(process.execPath, [script, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  let text = '';
  for await (const chunk of sim.stdout) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  const port = text.match(/^LISTENING (\d+)/)?.[1];
  assert.ok(port, `the ledger simulator did not start (run npm ci in tools/ledger-sim): ${text}`);
  // Starter funds are for devnet only, told by the ledger's host. curl resolves every name under
  // "localhost" to the loopback address itself, so this host names devnet and needs no resolver.
  const endpoint = `http://devnet.localhost:${port}`;
  const stopSim = async () => {
    sim.stdin.end();
    if (sim.exitCode === null) await once(sim, 'exit');
  };
  let desk;
  try {
    desk = await Desktop.start((folder) => ({
      XDG_DATA_HOME: path.join(folder, 'data'),
      CORVANE_LEDGER: `rpc:${endpoint}/`,
      CORVANE_FUND_URL: `${endpoint}/fund`,
      CORVANE_POST_PROGRAM: 'US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx',
      CORVANE_IDENTITY_PROGRAM: 'cGfHiC6Kgg3FpFZvgwGcswsCRtp4aBP2fzuXRQPizuN',
    }), { keyring: true });
  } catch (error) {
    await stopSim();
    throw error;
  }
  const stop = async () => {
    await desk.stop();
    await stopSim();
  };
  return { desk, sim, simOrigin: `http://127.0.0.1:${port}`, stop };
}
