import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, openPage, sharedBrowser, until } from './harness.mjs';
import { chat, message, readyWorld, report, status, PEER_B } from './fixtures.mjs';

const T0 = Date.parse('2026-03-10T12:00:00Z');
const env = sharedBrowser();

const syncCount = (page) => page.evaluate(() => window.__stub.count('sync'));
const lastEnd = async (page, cmd) => (await calls(page, cmd)).at(-1).end;

// Settles the pending sync and waits until the refresh after it has read the status.
async function finishTurn(page, value = report()) {
  const before = (await calls(page, 'status')).length;
  await page.evaluate((v) => window.__stub.settle('sync', v), value);
  await until(page, (n) => window.__stub.calls.filter((c) => c.cmd === 'status' && c.end !== null).length > n, before);
}

test('syncs 5 s after each refresh until status answers, and a failed status reads as a failed sync', async () => {
  const world = readyWorld({ sync: { defer: true }, status: { reject: 'status is down' } });
  const { page, problems } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => window.__stub.count('sync') === 1);

  // A slow sync stretches the cycle: the delay counts from the end of the refresh.
  await page.clock.runFor(2500);
  assert.equal(await syncCount(page), 1, 'never two syncs in flight');
  await finishTurn(page);
  const refreshed = await lastEnd(page, 'status');
  assert.equal(refreshed, T0 + 1000 + 2500);
  await until(page, () => document.querySelector('footer').textContent.includes('sync failed'));
  assert.match(await page.locator('footer').innerText(), /status is down/);

  await page.clock.runFor(4999);
  assert.equal(await syncCount(page), 1);
  await page.clock.runFor(1);
  await until(page, () => window.__stub.count('sync') === 2);
  assert.equal((await calls(page, 'sync'))[1].at, refreshed + 5000);

  // A failed sync neither stops the loop nor backs off.
  await page.evaluate(() => window.__stub.settle('sync', 'ledger unreachable', true));
  await until(page, () => window.__stub.calls.filter((c) => c.cmd === 'status').length === 2);
  const second = await lastEnd(page, 'status');
  await page.clock.runFor(5000);
  await until(page, () => window.__stub.count('sync') === 3);
  assert.equal((await calls(page, 'sync'))[2].at, second + 5000);
  assert.deepEqual(problems, []);
});

test('takes pollSeconds from status once it answers, counted from the end of the refresh', async () => {
  const world = readyWorld({ sync: { defer: true }, status: status({ pollSeconds: 10 }) });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => window.__stub.count('sync') === 1);
  // The refresh itself is slow: the delay starts only when status has answered.
  await page.evaluate((r) => {
    window.__stub.defer('status');
    window.__stub.settle('sync', r);
  }, report());
  await until(page, () => window.__stub.pending.some((p) => p.call.cmd === 'status'));
  await page.clock.runFor(3000);
  await page.evaluate((s) => window.__stub.settle('status', s), status({ pollSeconds: 10 }));
  await until(page, () => window.__stub.calls.filter((c) => c.cmd === 'status')[0].end !== null);
  const refreshed = await lastEnd(page, 'status');
  assert.equal(refreshed, T0 + 4000);

  await page.clock.runFor(9999);
  assert.equal(await syncCount(page), 1);
  await page.clock.runFor(1);
  await until(page, () => window.__stub.count('sync') === 2);
  assert.equal((await calls(page, 'sync'))[1].at, refreshed + 10000);
});

test('a loop turn that meets a manual sync starts none and waits a full delay', async () => {
  const world = readyWorld({
    sync: { defer: true },
    status: status({ pollSeconds: 10 }),
    conversations: [chat()],
    messages: [message()],
  });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => window.__stub.count('sync') === 1);
  await finishTurn(page);
  const refreshed = await lastEnd(page, 'status');

  await page.locator('.row').first().click();
  await page.clock.runFor(6000);
  const syncButton = page.getByRole('button', { name: 'Sync', exact: true });
  await syncButton.click();
  await until(page, () => window.__stub.count('sync') === 2);
  await until(page, () => document.querySelector('.sync-btn').disabled);
  assert.equal(await page.locator('.sync-btn').innerText(), 'Syncing');

  // The loop's timer fires while the manual sync is in flight.
  await page.clock.runFor(4000);
  assert.equal(await syncCount(page), 2);
  await page.evaluate(() => window.__stub.settle('sync', { requests: [], received: 0, epochs: 0, resent: 0, posted: 0, waiting: 0, faults: [] }));
  await until(page, () => !document.querySelector('.sync-btn').disabled);

  // The skipped turn set its next timer a full delay after it fired.
  await page.clock.runFor(9999);
  assert.equal(await syncCount(page), 2);
  await page.clock.runFor(1);
  await until(page, () => window.__stub.count('sync') === 3);
  assert.equal((await calls(page, 'sync'))[2].at, refreshed + 10000 + 10000);
});

test('a messages reply for a conversation no longer selected is dropped', async () => {
  const a = chat({ id: 'aa01' });
  const b = chat({ id: 'bb02', peer: PEER_B });
  const world = readyWorld({ conversations: [a, b], messages: { defer: true } });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => document.querySelectorAll('.row').length === 2);

  await page.locator('.row[data-id="aa01"]').click();
  await page.locator('.row[data-id="bb02"]').click();
  await until(page, () => window.__stub.pending.length === 2);
  // B answers first, then A's late reply arrives.
  const answer = (id, text) =>
    page.evaluate(
      ([id, m]) => {
        const s = window.__stub;
        const i = s.pending.findIndex((p) => p.call.args.id === id);
        s.pending.splice(i, 1)[0].resolve([m]);
      },
      [id, message({ id: id === 'aa01' ? 1 : 2, text })],
    );
  await answer('bb02', 'from B');
  await until(page, () => document.querySelector('.log') !== null);
  await answer('aa01', 'from A');
  await until(page, () => window.__stub.calls.every((c) => c.end !== null));
  await page.clock.runFor(10);
  await new Promise((ok) => setTimeout(ok, 200));
  const log = await page.locator('.log').innerText();
  assert.match(log, /from B/);
  assert.doesNotMatch(log, /from A/);
});

test('an open peer record is read again at most once per 30-second stretch with a good sync', async () => {
  const world = readyWorld({ conversations: [chat()], messages: [], status: status({ pollSeconds: 10 }) });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 + 12000 });
  await until(page, () => document.querySelectorAll('nav .row').length === 1);
  await page.locator('nav .row').click();
  const peer = chat().peer;
  const reads = async () => (await calls(page, 'identity')).filter((c) => c.args.address === peer);
  await until(page, (p) => window.__stub.calls.some((c) => c.cmd === 'identity' && c.args.address === p), peer);
  const opened = (await reads())[0].at;

  for (let turn = 2; turn <= 8; turn += 1) {
    await page.clock.runFor(10000);
    await until(page, (n) => window.__stub.calls.filter((c) => c.cmd === 'status').length === n, turn, `turn ${turn}`);
  }
  // One read when the panel opened, then one each time a sync ended in a new stretch.
  const ends = (await calls(page, 'sync')).map((c) => c.end);
  let expected = 1;
  for (let i = 1; i < ends.length; i += 1) {
    if (ends[i] > opened && Math.floor(ends[i] / 30000) !== Math.floor(ends[i - 1] / 30000)) expected += 1;
  }
  const got = await reads();
  assert.equal(got.length, expected);
  assert.ok(got.length >= 3 && got.length <= 4, `${got.length} reads over 70 s`);

  // With every sync failing, nothing but "Try again" reads it.
  await page.evaluate(() => window.__stub.refuse('sync', 'connection failed'));
  const before = got.length;
  for (let turn = 9; turn <= 12; turn += 1) {
    await page.clock.runFor(10000);
    await until(page, (n) => window.__stub.calls.filter((c) => c.cmd === 'status').length === n, turn, `turn ${turn}`);
  }
  assert.equal((await reads()).length, before);
});
