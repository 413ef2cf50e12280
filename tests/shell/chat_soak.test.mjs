// Two processes of the program, on two profiles and one file ledger, chat through their pages' bridge
// while each page keeps polling at its own pace: bursts of sends both ways, every text with a marker
// of its own, and idle pauses between bursts longer than the ten or so seconds after which WebKit lets
// go of the script context its messages arrive in. Neither process may end, and after a final sync
// both sides list every sent message exactly once, in the same order and at the same slots.
//
//   node tests/shell/chat_soak.test.mjs [seconds]
//     (default 180; the program is $TESSARY_PROGRAM, else build/main/src/tessary)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, sleep } from '../webview/driver.mjs';
import { invoke, setUp } from './steps.mjs';

const program = process.env.TESSARY_PROGRAM ?? path.join(import.meta.dirname, '../../build/main/src/tessary');
const shots = path.join(process.env.TESSARY_SCREENSHOTS ?? '/tmp', 'chat-soak');
const seconds = Number(process.argv[2] ?? 180);
const burst = 8;  // sends each way
const pauseMs = 15_000;
// Some words after the marker, so the message lists the pages poll grow to tens of KB.
const filler = 'a steady stream of ordinary chat, long enough to weigh something in the lists';

let desk, ledger;
before(async () => {
  desk = await Desktop.start((folder) => ({ XDG_DATA_HOME: path.join(folder, 'data') }), { keyring: true });
  ledger = `file:${path.join(desk.folder, 'ledger')}`;
});
after(async () => desk?.stop());

test(`two windows chat for ${seconds} s and end with the same messages`, async (t) => {
  const started = Date.now();
  const windows = {};
  const open = async (name) => {
    const log = path.join(desk.folder, `${name}.stderr`);
    const s = await desk.open(program, ['--profile', path.join(desk.folder, name), '--ledger', ledger], { log });
    windows[name] = { s, log };
    return s;
  };
  // Fails when either process has ended, with the time and the program's standard error.
  const bothAlive = (when) => {
    for (const [name, { s, log }] of Object.entries(windows)) {
      if (s.program() !== undefined) continue;
      const stderr = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').slice(-2000) : '';
      assert.fail(`${name}'s window ended ${when}, ${((Date.now() - started) / 1000).toFixed(1)} s in` +
        (stderr ? `: ${stderr}` : ''));
    }
  };
  let trips = 0;
  const call = async (s, command, args, when) => {
    let out;
    try {
      out = await invoke(s, command, args);
    } catch (error) {
      bothAlive(when);
      throw error;
    }
    trips++;
    assert.equal(out.error, undefined, `${command} ${when}`);
    return out.answer;
  };
  const until = async (what, check) => {
    for (let i = 0; i < 600; i++, await sleep(250)) if (await check()) return;
    assert.fail(`timed out waiting for ${what}`);
  };

  const a = await open('alice');
  const b = await open('bob');
  try {
    assert.deepEqual(await Promise.all([setUp(a, 'alice', shots), setUp(b, 'bob', shots)]), [null, null]);
    const bob = (await call(b, 'session', {}, 'at the start')).me.address;
    const chat = { a: await call(a, 'start', { address: bob }, 'at the start') };
    await until("the request on Bob's side", async () => {
      chat.b = (await call(b, 'conversations', {}, 'at the start'))[0]?.id;
      return chat.b !== undefined;
    });
    await call(b, 'accept', { id: chat.b }, 'at the start');
    // Each page shows the chat, so its own polling reads the growing message list too.
    for (const s of [a, b]) {
      await s.until('document.querySelector("nav .row")', 'the chat in the list', 1200);
      await s.click('nav .row');
    }

    const sent = [];
    const send = async (s, side, n) => {
      const text = `${side}-${n} ${filler}`;
      await call(s, 'send', { id: chat[side], text }, `sending ${side}-${n}`);
      sent.push(text);
    };
    let bursts = 0;
    const chatting = Date.now();
    while (Date.now() - chatting < seconds * 1000) {
      bursts++;
      await Promise.all(['a', 'b'].map(async (side) => {
        for (let i = 0; i < burst; i++) await send(side === 'a' ? a : b, side, (bursts - 1) * burst + i);
      }));
      for (const end = Date.now() + pauseMs; Date.now() < end; await sleep(250)) bothAlive(`in the pause after burst ${bursts}`);
    }

    // Alice once more at the end, for anything Bob's sync had still to post.
    for (const s of [a, b, a]) await call(s, 'sync', {}, 'in the final sync');
    const listed = {};
    for (const [s, side] of [[a, 'a'], [b, 'b']]) {
      const messages = await call(s, 'messages', { id: chat[side] }, 'in the final read');
      listed[side] = messages.map((m) => ({ text: m.text, slot: m.slot }));
    }
    assert.deepEqual(listed.b, listed.a, 'both sides list the same messages in the same order at the same slots');
    const texts = listed.a.map((m) => m.text);
    assert.deepEqual([...texts].sort(), [...sent].sort(), 'every sent message once');
    assert.ok(listed.a.every((m) => m.slot !== null), 'every message on the ledger');
    bothAlive('at the end');
    t.diagnostic(`${bursts} bursts, ${sent.length} messages, ${trips} round trips from the test ` +
      `besides the pages' own polling, in ${((Date.now() - started) / 1000).toFixed(0)} s`);
    await a.screenshot(path.join(shots, 'alice-3-end.png'));
  } finally {
    for (const { s } of Object.values(windows)) await s.close();
  }
});
