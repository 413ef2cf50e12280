// The program itself in two windows on a JSON-RPC ledger whose block times lie in 2023
// (tools/ledger-sim without --wall-clock): every invitation lands before the invited key package's
// lifetime and is refused there. Alice is told so in dates, Bob never sees a request, and the dead
// chat shows why and offers no composer. Screenshots land in $TESSARY_SCREENSHOTS/program-refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { sleep } from '../webview/driver.mjs';
import { invoke, mainText, setUp, simulatorDesk } from './steps.mjs';

const program = process.env.TESSARY_PROGRAM;
const shots = path.join(process.env.TESSARY_SCREENSHOTS ?? '/tmp', 'program-refused');

let world, desk;
before(async () => {
  world = await simulatorDesk();
  ({ desk } = world);
});
after(async () => {
  await world?.stop();
});

const open = (name) => desk.open(program, ['--profile', path.join(desk.folder, name)]);

const utc = String.raw`\d{4}-\d\d-\d\d \d\d:\d\d UTC`;
const refusal = new RegExp(
  String.raw`Your invitation was not delivered: the ledger's time when it landed \(${utc}\) is earlier than the ` +
    String.raw`moment the other person's key package became valid \(${utc}\)\. This computer's clock or the ` +
    String.raw`ledger's is wrong; starting again fails the same way until they agree\.`,
);
const alertText = 'Array.from(document.querySelectorAll("main [role=alert]"), (e) => e.textContent).join("\\n")';
const rows = 'document.querySelectorAll("nav .row")';

// Presses "Start chat" and answers the refusal the form shows. Every wait is for a state that lasts:
// the engine's list holding a new undelivered chat with `peer` (none of `known`), then the form showing
// a refusal with its button reading "Start chat" again. Answers the sentence and the new chat's id.
async function refusedStart(a, peer, known) {
  await a.press('Start chat');
  let added;
  for (let i = 0; i < 600 && !added; i++) {
    const listed = await invoke(a, 'conversations');
    assert.equal(listed.error, undefined, `Alice's list: ${listed.error}`);
    added = listed.answer.find((c) => c.peer === peer && c.undelivered && !known.includes(c.id));
    if (!added) await sleep(50);
  }
  assert.ok(added, 'the start left a new undelivered chat');
  await a.until(`${alertText}.includes("Your invitation was not delivered") && ` +
    `[...document.querySelectorAll("form.new-chat button")].some((b) => b.textContent === "Start chat" && !b.disabled)`,
    "the start's refusal", 1200);
  const shown = await a.run(`return ${alertText};`);
  assert.match(shown, refusal);
  assert.doesNotMatch(shown, /\d{10}/, 'times are dates, never Unix seconds');
  return { sentence: shown.match(refusal)[0], id: added.id };
}

test('two windows on a ledger whose clock is years behind: a refused invitation says so and takes no message', async () => {
  const a = await open('alice');
  const b = await open('bob');
  try {
    assert.deepEqual(await Promise.all([
      setUp(a, 'alice', shots, 'Set up the devnet preview'),
      setUp(b, 'bob', shots, 'Set up the devnet preview'),
    ]), [null, null]);

    await b.click('button[aria-label="Copy your address"]');
    const bob = (await desk.clipboard()).trim();
    await a.press('New chat');
    await a.type('input[aria-label="Wallet address"]', bob);
    const first = await refusedStart(a, bob, []);
    await a.screenshot(path.join(shots, 'alice-1-refused.png'));

    // Two syncs of Bob's after the refusal: nothing reached his inbox.
    for (let i = 0; i < 2; i++) {
      const synced = await invoke(b, 'sync');
      assert.equal(synced.error, undefined, `Bob's sync: ${synced.error}`);
    }
    assert.deepEqual((await invoke(b, 'conversations')).answer, []);
    await b.until(`${rows}.length === 0 && document.querySelector("nav")?.innerText.includes("No chats yet")`,
      "Bob's empty list", 600);

    // Starting again from the form fails the same way. The failed start refreshes Alice's list
    // itself: well before her next sync it holds exactly one chat with Bob, the new dead one.
    // The list shown before this start held the first dead chat, which the start replaced.
    const again = await refusedStart(a, bob, [first.id]);
    assert.equal(again.sentence.replace(/\(.*?\)/, ''), first.sentence.replace(/\(.*?\)/, ''));
    const listed = (await invoke(a, 'conversations')).answer.filter((c) => c.peer === bob && !c.retired);
    assert.deepEqual(listed.map((c) => [c.id, c.undelivered]), [[again.id, true]]);
    await a.until(`${rows}.length === 1 && ${rows}[0].dataset.id === ${JSON.stringify(listed[0].id)} && ` +
      `${rows}[0].innerText.includes("Invitation not delivered")`, "the new undelivered chat in Alice's list", 60);

    await a.click('nav .row');
    // The thread as one read shows it: a second read can meet the messages being read again.
    const notice = /Your invitation was not delivered, so \S+ never saw this chat and nothing written here reached them\./;
    let thread = '';
    for (let i = 0; i < 600 && !notice.test(thread); i++) {
      if (i > 0) await sleep(50);
      thread = await a.run(`return ${mainText};`);
    }
    assert.match(thread, notice);
    assert.doesNotMatch(thread, /could not be read/);
    assert.equal(await a.run('return document.querySelector("form.composer") === null;'), true, 'no composer');
    await a.screenshot(path.join(shots, 'alice-2-notice.png'));
  } catch (error) {
    await Promise.allSettled([a.screenshot(path.join(shots, 'alice-failed.png')), b.screenshot(path.join(shots, 'bob-failed.png'))]);
    throw error;
  } finally {
    await a.close();
    await b.close();
  }
});
