// The program itself in two windows on a JSON-RPC ledger whose block times follow this machine's
// clock (tools/ledger-sim --wall-clock): first-run setup with starter funds from the simulator's
// /fund route, a chat started and accepted, messages both ways in several scripts, and a restart of
// one window. Screenshots land in $TESSARY_SCREENSHOTS/program-rpc.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { acceptChat, lines, send, setUp, simulatorDesk, startChat } from './steps.mjs';

const program = process.env.TESSARY_PROGRAM;
const shots = path.join(process.env.TESSARY_SCREENSHOTS ?? '/tmp', 'program-rpc');

let world, desk, simOrigin;
before(async () => {
  world = await simulatorDesk(['--wall-clock']);
  ({ desk, simOrigin } = world);
});
after(async () => {
  await world?.stop();
});

const open = (name) => desk.open(program, ['--profile', path.join(desk.folder, name)]);
const control = async (command = {}) =>
  (await fetch(`${simOrigin}/control`, { method: 'POST', body: JSON.stringify(command) })).json();

// The characters among `chars` that the page draws as the missing-glyph box, in the messages' own
// font, and whether it draws `emoji` in colour.
const drawnAsBoxes = `
  const family = getComputedStyle(document.querySelector("ol.log .m-text")).fontFamily;
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 48;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  g.font = "32px " + family;
  g.textBaseline = "top";
  const draw = (c) => { g.clearRect(0, 0, 48, 48); g.fillText(c, 4, 4); return g.getImageData(0, 0, 48, 48).data; };
  const box = draw("\\u{10FFFD}").join();
  const boxes = [...arguments[0]].filter((c) => draw(c).join() === box);
  const e = draw(arguments[1]);
  let colour = false;
  for (let i = 0; i < e.length; i += 4)
    if (e[i + 3] > 0 && (Math.abs(e[i] - e[i + 1]) > 40 || Math.abs(e[i + 1] - e[i + 2]) > 40)) colour = true;
  return { boxes, colour };`;

const scripts = { Hindi: 'नमस्ते', Japanese: 'こんにちは', Korean: '안녕하세요', Chinese: '你好' };
const greeting = `Hello Bob: ${Object.values(scripts).join(' ')} 😀`;
const sent = [greeting, 'Hi Alice, Bob here: 잘 지내요? 元気です', 'From Alice again, before her restart'];

test('two windows on an RPC ledger: starter funds, a chat both ways, and a restart', async () => {
  let a = await open('alice');
  const b = await open('bob');
  try {
    const stops = await Promise.all([
      setUp(a, 'alice', shots, 'Set up the devnet preview'),
      setUp(b, 'bob', shots, 'Set up the devnet preview'),
    ]);
    assert.deepEqual(stops, [null, null]);
    // Both fee payers asked the simulator's starter-funds route.
    assert.equal((await control()).fundRequests.length, 2);

    await startChat(desk, a, b, sent[0]);
    await a.screenshot(path.join(shots, 'alice-3-sent.png'));
    // Every script of the greeting is drawn with a face of its own, and the emoji in colour.
    const firsts = Object.values(scripts).map((word) => [...word][0]);
    assert.deepEqual(await a.run(drawnAsBoxes, firsts, '😀'), { boxes: [], colour: true });

    await acceptChat(b, sent[0]);
    await send(b, sent[1]);
    await b.screenshot(path.join(shots, 'bob-3-replied.png'));
    await a.until(`${lines}.includes(${JSON.stringify(sent[1])})`, "Bob's reply on A", 1200);
    await send(a, sent[2]);
    await b.until(`${lines}.includes(${JSON.stringify(sent[2])})`, "Alice's second message on B", 1200);

    // Restarted, Alice's window lists the whole chat in order and can still write to Bob.
    await a.close();
    a = await open('alice');
    await a.until('document.querySelector("nav .row")', 'the chat after the restart', 1200);
    await a.click('nav .row');
    await a.until(`${lines}.length >= ${sent.length}`, 'the messages after the restart', 1200);
    assert.deepEqual(await a.run(`return ${lines};`), sent);
    const later = 'And once more after the restart';
    await send(a, later);
    await b.until(`${lines}.includes(${JSON.stringify(later)})`, 'the message sent after the restart, on B', 1200);
    assert.deepEqual(await b.run(`return ${lines};`), [...sent, later]);
    await a.screenshot(path.join(shots, 'alice-4-restarted.png'));
    await b.screenshot(path.join(shots, 'bob-4-all.png'));
  } catch (error) {
    // What each window showed when a step failed.
    await Promise.allSettled([a.screenshot(path.join(shots, 'alice-failed.png')), b.screenshot(path.join(shots, 'bob-failed.png'))]);
    throw error;
  } finally {
    await a.close();
    await b.close();
  }
});
