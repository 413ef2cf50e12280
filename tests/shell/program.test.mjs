// The program itself in a window, through the real page: the window and its page, answers from the
// desk, navigation away, first-run setup, the copy button, a second process on an open profile, and
// two profiles chatting on one file ledger. A screenshot of each step lands in
// $TESSARY_SCREENSHOTS/program.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { Desktop, countingServer } from '../webview/driver.mjs';
import { acceptChat, invoke, lines, mainText, send, setUp, startChat } from './steps.mjs';

const program = process.env.TESSARY_PROGRAM;
const shots = path.join(process.env.TESSARY_SCREENSHOTS ?? '/tmp', 'program');

let desk, ledger, server;
before(async () => {
  server = await countingServer();
  desk = await Desktop.start((folder) => ({ XDG_DATA_HOME: path.join(folder, 'data') }), { keyring: true });
  ledger = `file:${path.join(desk.folder, 'ledger')}`;
});
after(async () => {
  await desk?.stop();
  await server?.close();
});

const open = (name, options) =>
  desk.open(program, ['--profile', path.join(desk.folder, name), '--ledger', ledger], options);

// The X server's own view of the top-level windows named `title`: "WxH+X+Y" each.
async function windowsNamed(title) {
  const { stdout } = await promisify(execFile)('xwininfo', ['-root', '-tree'], { env: desk.env, timeout: 10_000 });
  return stdout.split('\n').filter((line) => line.includes(`"${title}": (`))
    .map((line) => line.match(/\s(\d+x\d+[+-]\d+[+-]\d+)\s/)?.[1]);
}

test('the window shows the app page, its commands reach the desk, and it goes nowhere else', async () => {
  const a = await open('carol');
  try {
    assert.deepEqual(await windowsNamed('Tessary'), ['1440x900+240+90']);
    assert.deepEqual(await a.rect(), { x: 240, y: 90, width: 1440, height: 900 });
    assert.equal(await a.url(), 'tessary://localhost/index.html');

    const answers = [];
    for (const name of ['session', 'plugin:window|close', 'core:app|version', 'Send']) answers.push(await invoke(a, name));
    assert.equal(answers[0].answer?.profileName, 'carol', JSON.stringify(answers[0]));
    assert.equal(answers[0].answer?.ledger, 'file');
    assert.deepEqual(answers.slice(1), [
      { error: 'Command plugin:window|close not allowed by ACL' },
      { error: 'unknown command: core:app|version' },
      { error: 'unknown command: Send' },
    ]);

    // Started from the page's script: a driver navigation to a refused address would wait for ever.
    await a.run('location.href = arguments[0] + "/away";', server.origin);
    // Give a request that was let through the time to arrive.
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(server.requests, []);
    assert.equal(await a.url(), 'tessary://localhost/index.html');
  } finally {
    await a.close();
  }
});

test('first-run setup, the copy button, and one process per profile', async () => {
  const a = await open('carol');
  try {
    assert.equal(await setUp(a, 'carol', shots), null);
    // The keys exist either way; the copy button puts the address on the system clipboard.
    await a.click('button[aria-label="Copy your address"]');
    assert.match((await desk.clipboard()).trim(), /^[1-9A-HJ-NP-Za-km-z]{32,44}$/);

    // A second process on the same profile opens its window and says the profile is in use.
    const second = await open('carol', { timeout: 60_000 });
    try {
      await second.until(`${mainText}.includes("This profile is open in another window")`, 'the in-use notice', 600);
      assert.equal((await invoke(second, 'session')).answer?.openProblem, 'in_use');
      await second.screenshot(path.join(shots, 'carol-3-second-process.png'));
    } finally {
      await second.close();
    }
  } finally {
    await a.close();
  }
});

test('two profiles chat on one file ledger, and a reopened window keeps its chats', async () => {
  let a = await open('alice');
  const b = await open('bob');
  try {
    const stops = await Promise.all([setUp(a, 'alice', shots), setUp(b, 'bob', shots)]);
    assert.deepEqual(stops, [null, null]);

    await startChat(desk, a, b, 'Hello Bob, from Alice');
    await a.screenshot(path.join(shots, 'alice-3-sent.png'));

    // B sees the request on its next sync, accepts and replies.
    await acceptChat(b, 'Hello Bob, from Alice');
    await send(b, 'Hi Alice, Bob here');
    await b.screenshot(path.join(shots, 'bob-3-replied.png'));

    await a.until(`${lines}.includes("Hi Alice, Bob here")`, "Bob's reply on A", 1200);
    await a.screenshot(path.join(shots, 'alice-4-sees-reply.png'));

    // Closed and reopened, Alice's window keeps the chat.
    await a.close();
    a = await open('alice');
    await a.until('document.querySelector("nav .row")', 'the chat after reopening', 1200);
    await a.click('nav .row');
    await a.until(`${lines}.includes("Hi Alice, Bob here") && ${lines}.includes("Hello Bob, from Alice")`,
      'both messages after reopening', 1200);
    await a.screenshot(path.join(shots, 'alice-5-reopened.png'));
  } finally {
    await a.close();
    await b.close();
  }
});
