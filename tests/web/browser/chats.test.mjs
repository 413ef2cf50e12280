import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, layoutFaults, openPage, sharedBrowser, shot, until } from './harness.mjs';
import { chat, identity, message, readyWorld, report, status, ME, PEER_A, PEER_B, PEER_C } from './fixtures.mjs';

// 2026-03-10 12:00 UTC; the pages run in UTC.
const T0 = Date.parse('2026-03-10T12:00:00Z');
const AT = (iso) => Date.parse(iso) / 1000;

const env = sharedBrowser();

const rowTexts = (page) => page.$$eval('nav .row', (rows) => rows.map((r) => r.dataset.id));

async function ready(page, rows) {
  await until(page, (n) => document.querySelectorAll('nav .row').length === n, rows, `${rows} rows`);
}

test('the search filters requests and chats by address, ignoring case and spaces', async () => {
  const list = [
    chat({ id: 'r1', peer: PEER_C, state: 'request' }),
    chat({ id: 'a1', peer: PEER_A }),
    chat({ id: 'b1', peer: PEER_B }),
  ];
  const { page } = await openPage(env.chrome.browser, env.server.url, readyWorld({ conversations: list }), { clock: T0 });
  await ready(page, 3);
  assert.equal(await page.locator('.requests-title').innerText(), 'Message requests\n1');
  const search = page.getByRole('searchbox', { name: 'Search chats by address' });

  const cases = [
    { query: '  BQ4N ', rows: ['a1'], note: null },
    { query: 'hn7c', rows: ['b1'], note: null },
    { query: 'cuiev', rows: ['r1'], note: 'No chat matches that address.' },
    { query: 'zzzz', rows: [], note: 'No chat matches that address.' },
    { query: '', rows: ['r1', 'a1', 'b1'], note: null },
  ];
  for (const c of cases) {
    await search.fill(c.query);
    await until(page, (n) => document.querySelectorAll('nav .row').length === n, c.rows.length, c.query);
    assert.deepEqual(await rowTexts(page), c.rows, c.query);
    const note = page.locator('nav .list-note');
    assert.equal((await note.count()) ? await note.innerText() : null, c.note, c.query);
  }
});

test('"/" focuses the search unless typed into a field', async () => {
  const world = readyWorld({ conversations: [chat()], messages: [] });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await ready(page, 1);
  await page.locator('nav .row').click();
  const input = page.getByRole('textbox', { name: /^Message / });
  await input.click();
  await page.keyboard.type('a/b');
  assert.equal(await input.inputValue(), 'a/b');
  await page.locator('main h1').click();
  await page.keyboard.press('/');
  assert.ok(await page.evaluate(() => document.activeElement.getAttribute('aria-label') === 'Search chats by address'));
  assert.equal(await page.locator('input[type="search"]').inputValue(), '');
});

test('a thread shows states, days and senders, and peer text stays text', async () => {
  const messages = [
    message({ id: 1, text: 'two days ago', time: AT('2026-03-08T09:05:00Z') }),
    message({ id: 2, text: 'yesterday', time: AT('2026-03-09T23:59:00Z'), sender: ME }),
    message({ id: 3, text: '<img src=x onerror=alert(1)>', time: AT('2026-03-10T08:00:00Z') }),
    message({ id: 4, outgoing: true, sender: ME, text: 'q', state: 'queued', time: null }),
    message({ id: 5, outgoing: true, sender: ME, text: 's', state: 'sent', time: AT('2026-03-10T08:01:00Z') }),
    message({ id: 6, outgoing: true, sender: ME, text: 'f', state: 'finalized', time: AT('2026-03-10T08:02:00Z') }),
    message({ id: 7, text: 'not from a listed device', state: 'finalized', verified: false, time: AT('2026-03-10T08:03:00Z') }),
    message({ id: 8, closure: true, closed: 2, text: '', time: AT('2026-03-10T08:04:00Z') }),
    message({ id: 9, closure: true, closed: 0, verified: false, text: '', time: AT('2026-03-10T08:05:00Z') }),
  ];
  const c = chat({ messages: messages.length, last: messages[6], peerVerified: false });
  const { page, problems } = await openPage(env.chrome.browser, env.server.url, readyWorld({ conversations: [c], messages }), { clock: T0 });
  await ready(page, 1);
  await page.locator('nav .row').click();
  await until(page, () => document.querySelectorAll('.log .line').length === 9);

  const days = await page.locator('.day-sep').allInnerTexts();
  assert.deepEqual(days, ['8 Mar', 'Yesterday', 'Today']);
  const line = (id) => page.locator(`.log .line[data-id="${id}"]`);
  const cells = async (id) => (await line(id).locator('> *').allInnerTexts()).map((t) => t.trim());
  assert.deepEqual(await cells(1), ['9:05', 'Bq4n…XyZD', 'two days ago', 'Received']);
  assert.deepEqual(await cells(2), ['23:59', 'You, other device', 'yesterday', 'Received']);
  assert.deepEqual(await cells(4), ['', 'You', 'q', 'Queued']);
  assert.deepEqual(await cells(5), ['8:01', 'You', 's', 'Sent']);
  assert.deepEqual(await cells(6), ['8:02', 'You', 'f', 'Finalized']);
  assert.deepEqual(await cells(7), ['8:03', 'Bq4n…XyZD', 'not from a listed device', 'Unverified device']);
  assert.deepEqual(await cells(8), ['8:04', '', 'Bq4n…XyZD closed an earlier conversation and continues here.', '']);
  assert.deepEqual(await cells(9), ['8:05', '', 'A closure notice arrived here from an unverified device. Nothing was closed.', 'Unverified device']);

  // Peer text is never markup.
  assert.equal(await line(3).locator('.m-text').innerText(), '<img src=x onerror=alert(1)>');
  assert.equal(await page.locator('main img').count(), 0);
  assert.equal(await page.evaluate(() => window.__stub.dialogs), 0);

  // Head: unverified peer.
  assert.equal(await page.locator('main h1').innerText(), 'Bq4n…XyZD');
  assert.match(await page.locator('.thread-head').innerText(), /Unverified device/);
  assert.equal(await page.getByRole('button', { name: "Copy Bq4n…XyZD's address" }).count(), 1);
  assert.equal(await page.getByRole('main').getAttribute('aria-label'), 'Conversation with Bq4n…XyZD');
  assert.deepEqual(problems, []);
});

test('the composer sends the text as typed and keeps it when the send fails', async () => {
  const c = chat();
  const world = readyWorld({ conversations: [c], messages: [], send: { defer: true } });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await ready(page, 1);
  await page.locator('nav .row').click();
  const input = page.getByRole('textbox', { name: 'Message Bq4n…XyZD' });
  const send = page.locator('form.composer button[type="submit"]');

  await input.fill('   ');
  assert.ok(await send.isDisabled(), 'blank text cannot be sent');
  await input.press('Enter');
  assert.equal((await calls(page, 'send')).length, 0);

  await input.fill('  hi there  ');
  await input.press('Enter');
  await until(page, () => window.__stub.pending.some((p) => p.call.cmd === 'send'));
  assert.deepEqual((await calls(page, 'send'))[0].args, { id: 'aa01', text: '  hi there  ' });
  assert.equal(await send.innerText(), 'Sending');
  assert.ok(await input.isDisabled());
  const refreshes = (await calls(page, 'conversations')).length;
  await page.evaluate(() => window.__stub.settle('send', 'a message is at most 2048 bytes in this build', true));
  await until(page, () => document.querySelector('form.composer [role="alert"]') !== null);
  assert.equal(await page.locator('form.composer [role="alert"]').innerText(), 'Not sent: a message is at most 2048 bytes in this build');
  assert.equal(await input.inputValue(), '  hi there  ');
  await until(page, (n) => window.__stub.count('conversations') > n, refreshes, 'a refresh after the failure');

  await send.click();
  await page.evaluate((m) => window.__stub.settle('send', m), message({ outgoing: true, text: '  hi there  ' }));
  await until(page, () => document.querySelector('form.composer input').value === '');
  assert.equal(await page.locator('form.composer [role="alert"]').count(), 0);
  assert.equal((await calls(page, 'send')).length, 2);
});

test('a request asks before declining, and before accepting an unverified sender', async () => {
  const cases = [
    { name: 'verified accept', verified: true, action: 'Accept', confirm: null },
    { name: 'unverified accept', verified: false, action: 'Accept', confirm: 'Accept anyway' },
    { name: 'decline', verified: true, action: 'Decline', confirm: 'Decline request' },
  ];
  for (const c of cases) {
    const r = chat({ id: 'rq', state: 'request', peerVerified: c.verified, answered: false });
    const world = readyWorld({ conversations: [r], messages: [], accept: null, decline: null });
    const { page, context } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
    await ready(page, 1);
    await page.locator('nav .row').click();
    const note = page.locator('.request-note');
    await until(page, () => document.querySelector('.request-note') !== null);
    assert.equal(await note.innerText(), c.verified ? 'Bq4n…XyZD asked to start a chat. Accept to reply.' : "Bq4n…XyZD asked to start a chat. This request did not come from a device in that wallet's identity record. Someone else may be using this address's name.", c.name);

    await page.getByRole('button', { name: c.action, exact: true }).click();
    const cmd = c.action === 'Accept' ? 'accept' : 'decline';
    if (c.confirm) {
      assert.equal((await calls(page, cmd)).length, 0, `${c.name}: nothing before the confirmation`);
      const text = await note.innerText();
      if (cmd === 'decline') assert.ok(text.startsWith("Decline Bq4n…XyZD's request? It is deleted from this computer"), text);
      else assert.ok(text.startsWith('Accept anyway? This request did not come from a device'), text);
      // Keep withdraws the question.
      await page.getByRole('button', { name: 'Keep' }).click();
      assert.deepEqual(await page.locator('.request-buttons button').allInnerTexts(), ['Decline', 'Accept']);
      await page.getByRole('button', { name: c.action, exact: true }).click();
      await page.getByRole('button', { name: c.confirm }).click();
    }
    await until(page, (x) => window.__stub.count(x) === 1, cmd, `${c.name}: ${cmd}`);
    assert.deepEqual((await calls(page, cmd))[0].args, { id: 'rq' }, c.name);
    if (cmd === 'decline') {
      // The declined request's thread closes at once.
      await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
    }
    await context.close();
  }
});

test('the status bar words each sync and lists its problems', async () => {
  const list = [chat({ id: 'aa01' }), chat({ id: 'bb02', peer: PEER_B })];
  const faults = [
    { conversation: 'bb02', error: 'The other side\'s key update cannot be read.' },
    { conversation: 'ff99ee88dd77', error: 'A conversation that is gone.' },
    { conversation: null, error: 'The inbox could not be read: timed out' },
  ];
  const world = readyWorld({ conversations: list, sync: { defer: true }, status: status({ outbox: 4, pollSeconds: 10 }) });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 + 3723000 });
  const bar = page.locator('footer');
  const dot = () => page.$eval('footer .dot', (el) => getComputedStyle(el).backgroundColor);
  const WARNING = 'rgb(242, 155, 176)';
  const SUCCESS = 'rgb(79, 192, 141)';
  await until(page, () => window.__stub.count('sync') === 1);
  await until(page, () => document.querySelector('footer .sync-word')?.textContent === 'syncing');

  await page.evaluate((r) => window.__stub.settle('sync', r), report({ faults, waiting: 1 }));
  await until(page, () => document.querySelector('footer .sync-word')?.textContent === 'synced with problems');
  assert.equal(await dot(), WARNING);
  assert.match(await bar.innerText(), /Outbox: 4 queued/);
  assert.match(await bar.innerText(), /A key change waits for finality/);
  const button = page.getByRole('button', { name: '3 problems' });
  assert.equal(await button.getAttribute('aria-expanded'), 'false');
  await button.click();
  assert.equal(await button.getAttribute('aria-expanded'), 'true');
  const panel = page.getByRole('dialog', { name: 'Problems in the last sync' });
  const items = await panel.locator('li').evaluateAll((lis) => lis.map((li) => [...li.children].map((x) => x.textContent)));
  assert.deepEqual(items, [
    ['Chat with HN7c…YWrH', faults[0].error],
    ['Chat with ff99…dd77', faults[1].error],
    ['Outbox or inbox', faults[2].error],
  ]);
  await shot(page, 'problems');
  await page.keyboard.press('Escape');
  assert.equal(await panel.count(), 0);

  // One fault: the singular; then a clean sync gives the time with seconds.
  await page.evaluate(() => window.__stub.defer('sync'));
  await page.clock.runFor(10000);
  await until(page, () => window.__stub.count('sync') === 2);
  await page.evaluate((r) => window.__stub.settle('sync', r), report({ faults: faults.slice(2) }));
  await until(page, () => document.querySelector('footer .problems-btn')?.textContent === '1 problem');
  await page.getByRole('button', { name: '1 problem' }).click();
  assert.equal(await panel.count(), 1);

  await page.clock.runFor(10000);
  await until(page, () => window.__stub.count('sync') === 3);
  await page.evaluate((r) => window.__stub.settle('sync', r), report());
  await until(page, () => document.querySelector('footer .sync-word')?.textContent.startsWith('synced 1'));
  const synced = (await calls(page, 'sync'))[2].end;
  const t = new Date(synced);
  assert.equal(await page.locator('footer .sync-word').innerText(), `synced ${t.getUTCHours()}:${String(t.getUTCMinutes()).padStart(2, '0')}:${String(t.getUTCSeconds()).padStart(2, '0')}`);
  assert.equal(await dot(), SUCCESS);
  assert.equal(await panel.count(), 0, 'the panel closes when the problems are gone');
  assert.equal(await page.locator('footer .problems-btn').count(), 0);

  // A failed sync: the word, and its text as the warning; the problems button stays hidden.
  await page.evaluate(() => window.__stub.refuse('sync', 'The ledger did not answer: connection failed'));
  await page.clock.runFor(10000);
  await until(page, () => document.querySelector('footer .sync-word')?.textContent === 'sync failed');
  assert.equal(await page.locator('footer .sb-warning').innerText(), 'The ledger did not answer: connection failed');
  assert.equal(await dot(), WARNING);
});

test('an open chat with an unverified peer warns in the status bar', async () => {
  const world = readyWorld({ conversations: [chat({ peerVerified: false })] });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await ready(page, 1);
  await page.locator('nav .row').click();
  await until(page, () => document.querySelector('footer .sb-warning') !== null);
  assert.equal(await page.locator('footer .sb-warning').innerText(), "Bq4n…XyZD's device is not authorized by its wallet's identity record.");
});

test('the grid drops the side column at 1179 px and becomes one column at 759 px', async () => {
  const world = readyWorld({ conversations: [chat(), chat({ id: 'bb02', peer: PEER_B, state: 'request' })], messages: [message()] });
  const visible = (page, sel) => page.locator(sel).isVisible();
  const cases = [
    { width: 1180, side: true, list: true, centre: true, search: true },
    { width: 1179, side: false, list: true, centre: true, search: true },
    { width: 760, side: false, list: true, centre: true, search: true },
    { width: 759, side: false, list: true, centre: false, search: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0, width: c.width });
    await until(page, () => document.querySelectorAll('nav .row').length === 2);
    const where = `${c.width} px`;
    assert.equal(await visible(page, 'aside.side'), c.side, where);
    assert.equal(await visible(page, 'nav.list'), c.list, where);
    assert.equal(await visible(page, 'main.centre'), c.centre, where);
    assert.equal(await visible(page, '.search'), c.search, where);
    if (c.side) assert.equal(Math.round((await page.locator('aside.side').boundingBox()).width), 320, where);
    if (c.centre) {
      // Without the side column the centre reaches the window's right edge.
      const box = await page.locator('main.centre').boundingBox();
      assert.equal(Math.round(box.x + box.width), c.side ? c.width - 320 : c.width, where);
    }
    assert.equal(Math.round((await page.locator('nav.list').boundingBox()).width), c.width >= 1180 ? 304 : c.width >= 760 ? 288 : c.width, where);

    // Opening a chat: in one column the thread takes the place of the list, with a way back.
    await page.locator('nav .row').first().click();
    await until(page, () => document.querySelector('.thread') !== null);
    assert.equal(await visible(page, 'nav.list'), c.width >= 760, where);
    assert.equal(await visible(page, '.back-btn'), c.width < 760, where);
    assert.equal(await visible(page, '.sync-btn'), c.width >= 760, where);
    if (c.width < 760) {
      await page.getByRole('button', { name: 'Back to chats' }).click();
      assert.ok(await visible(page, 'nav.list'), where);
      assert.equal(await visible(page, 'main.centre'), false, where);
    }
    await context.close();
  }
});

test('screenshot: the chat list with a thread open', async () => {
  const messages = [
    message({ id: 1, text: 'Are we still on for Thursday?', time: AT('2026-03-10T09:12:00Z') }),
    message({ id: 2, outgoing: true, sender: ME, text: 'Yes. Same place, 7 pm.', state: 'finalized', time: AT('2026-03-10T09:14:00Z') }),
    message({ id: 3, outgoing: true, sender: ME, text: 'Bringing the maps.', state: 'sent', time: AT('2026-03-10T09:15:00Z') }),
    message({ id: 4, outgoing: true, sender: ME, text: 'And the snacks', state: 'queued', time: null }),
  ];
  const list = [
    chat({ id: 'r1', peer: PEER_C, state: 'request', peerVerified: false }),
    chat({ id: 'aa01', last: messages[3], messages: 4 }),
    chat({ id: 'bb02', peer: PEER_B, stuck: true, last: message({ text: 'see you' }) }),
  ];
  const { page, problems } = await openPage(env.chrome.browser, env.server.url, readyWorld({ conversations: list, messages }), { clock: T0 });
  await ready(page, 3);
  await page.locator('nav .row[data-id="aa01"]').click();
  await until(page, () => document.querySelectorAll('.log .line').length === 4);
  await until(page, () => document.fonts.status === 'loaded');
  await shot(page, 'thread');
  assert.equal(await page.locator('nav .row[data-id="aa01"]').getAttribute('aria-current'), 'true');
  assert.deepEqual(problems, []);
});

test('the new-chat form shows a waiting request first, then starts a separate chat', async () => {
  const r = chat({ id: 'rq', peer: PEER_C, state: 'request' });
  const world = readyWorld({ conversations: [r], start: { defer: true } });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await ready(page, 1);
  await page.getByRole('button', { name: 'New chat by address' }).click();
  const input = page.getByRole('textbox', { name: 'Wallet address' });
  assert.ok(await page.evaluate(() => document.activeElement.getAttribute('aria-label') === 'Wallet address'));

  await input.fill(` ${PEER_C} `);
  await input.press('Enter');
  await until(page, () => document.querySelector('main .request-block') !== null);
  assert.equal((await calls(page, 'start')).length, 0, 'the waiting request comes first');
  // Editing the address withdraws it.
  await input.press('End');
  await input.press('Backspace');
  assert.equal(await page.locator('main .request-block').count(), 0);
  await input.fill(PEER_C);
  await input.press('Enter');
  await until(page, () => document.querySelector('main .request-block') !== null);

  await page.getByRole('button', { name: 'Start a separate chat' }).click();
  await until(page, () => window.__stub.pending.some((p) => p.call.cmd === 'start'));
  assert.deepEqual((await calls(page, 'start'))[0].args, { address: PEER_C });
  await page.evaluate(() => window.__stub.settle('start', 'You cannot start a chat with your own address.', true));
  await until(page, () => document.querySelector('main [role="alert"]') !== null);
  assert.equal(await page.locator('main [role="alert"]').innerText(), 'You cannot start a chat with your own address.');

  const started = chat({ id: 'new1', peer: PEER_C, startedHere: true, answered: false });
  await page.evaluate((list) => window.__stub.answer('conversations', list), [r, started]);
  await page.getByRole('button', { name: 'Start a separate chat' }).click();
  await page.evaluate(() => window.__stub.settle('start', 'new1'));
  await until(page, () => document.querySelector('.thread') !== null);
  assert.equal(await page.locator('nav .row[data-id="new1"]').getAttribute('aria-current'), 'true');
  assert.match(await page.locator('.log-note').innerText(), /^No answer yet\. Cuie…kRQq sees the request .* You can write the first message now\.$/);
});

test('with reduced motion nothing spins or pulses', async () => {
  const world = readyWorld({ session: { ...readyWorld().session, me: null }, create_profile: { defer: true } });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0, reducedMotion: true });
  await until(page, () => document.querySelector('main .btn.primary') !== null);
  await page.locator('main .btn.primary').click();
  await until(page, () => document.querySelector('li.step[data-word="now"]') !== null);
  const look = await page.evaluate(() => ({
    spinner: getComputedStyle(document.querySelector('.btn .spinner')).display,
    mark: getComputedStyle(document.querySelector('li.step[data-word="now"] .step-mark')).animationName,
    fill: getComputedStyle(document.querySelector('li.step[data-word="now"] .step-mark')).backgroundColor,
  }));
  assert.deepEqual(look, { spinner: 'none', mark: 'none', fill: 'rgb(187, 214, 255)' });
});

test('the page runs under its policy: its own files load, other requests are refused', async () => {
  const { page } = await openPage(env.chrome.browser, env.server.url, readyWorld(), { clock: T0 });
  await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
  const response = await page.request.get(env.server.url);
  const policy = response.headers()['content-security-policy'];
  assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
  const seen = await page.evaluate(async () => {
    await document.fonts.ready;
    const fetched = await fetch('/index.html').then(
      () => 'fetched',
      () => 'refused',
    );
    return {
      title: document.title,
      fonts: [...new Set([...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family))].sort(),
      ground: getComputedStyle(document.body).backgroundColor,
      fetched,
    };
  });
  assert.deepEqual(seen, { title: 'Tessary', fonts: ['Geist Mono Variable', 'Geist Variable'], ground: 'rgb(4, 6, 15)', fetched: 'refused' });
});

test('a renewed chat says where the new request went, and an unsent notice is dismissed by conversation id', async () => {
  const tail = 'This chat may have stopped working on their side, so messages sent here may not reach them.';
  const cases = [
    {
      name: 'the request still waits',
      list: [chat({ renewedBy: 'rq' }), chat({ id: 'rq', state: 'request' })],
      text: `Bq4n…XyZD sent you a new chat request from the same device. ${tail} Accept the request to keep talking.`,
      button: 'Open the request',
    },
    {
      name: 'the request is gone',
      list: [chat({ renewedBy: 'rq' })],
      text: `Bq4n…XyZD sent a new chat request from the same device. It is no longer in your requests. ${tail}`,
    },
    {
      name: 'the request was declined',
      list: [chat({ renewedBy: 'rq', renewalDeclined: true })],
      text: `Bq4n…XyZD sent a new chat request from the same device. It was declined here. ${tail}`,
    },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(env.chrome.browser, env.server.url, readyWorld({ conversations: c.list }), { clock: T0 });
    await ready(page, c.list.length);
    await page.locator('nav .row[data-id="aa01"]').click();
    await until(page, () => document.querySelector('.band[role="status"]') !== null, undefined, c.name);
    assert.equal(await page.locator('.band[role="status"] .band-text').innerText(), c.text, c.name);
    assert.deepEqual(await page.locator('.band[role="status"] button').allInnerTexts(), c.button ? [c.button] : [], c.name);
    await context.close();
  }

  const world = readyWorld({ conversations: [chat({ unsent: true })], dismiss_unsent: null });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await ready(page, 1);
  await page.locator('nav .row').click();
  const before = (await calls(page, 'conversations')).length;
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await until(page, (n) => window.__stub.count('conversations') > n, before, 'the refresh after dismissing');
  assert.deepEqual((await calls(page, 'dismiss_unsent')).map((c) => c.args), [{ id: 'aa01' }]);
});

test('a publish tells its transactions in the singular and the plural', async () => {
  const { page } = await openPage(env.chrome.browser, env.server.url, readyWorld(), { clock: T0 });
  await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
  for (const [count, text] of [
    [1, 'Published in 1 transaction.'],
    [2, 'Published in 2 transactions.'],
  ]) {
    await page.evaluate((n) => window.__stub.answer('publish', n), count);
    await page.getByRole('button', { name: 'Publish key packages' }).click();
    await until(page, (t) => [...document.querySelectorAll('aside [role="status"]')].some((e) => e.textContent === t), text, text);
  }
});

test('every control has the height of its kind and no fact value wraps, in each view', async () => {
  const list = [chat(), chat({ id: 'rq', peer: PEER_C, state: 'request', peerVerified: false })];
  const world = readyWorld({
    conversations: list,
    messages: [message()],
    identity: identity({ source: 'chain', record: PEER_B, seq: 3, updatedSlot: 120 }),
    sync: report({ faults: [{ conversation: null, error: 'The inbox could not be read: timed out' }] }),
    status: status({ outbox: 2 }),
  });
  const { page, problems } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await ready(page, 2);
  await until(page, () => document.querySelector('footer .problems-btn') !== null);
  const views = [
    ['the profile panel', async () => until(page, () => document.querySelector('aside .fact .copy-btn') !== null)],
    ['a chat with its peer panel', async () => {
      await page.locator('nav .row[data-id="aa01"]').click();
      await until(page, () => document.querySelector('form.composer') !== null && document.querySelector('aside .fact .copy-btn') !== null);
    }],
    ['a request', async () => {
      await page.locator('nav .row[data-id="rq"]').click();
      await until(page, () => document.querySelector('main .request-block') !== null);
    }],
    ['the new-chat form', async () => {
      await page.getByRole('button', { name: 'New chat by address' }).click();
      await until(page, () => document.querySelector('form.new-chat') !== null);
    }],
  ];
  for (const [view, open] of views) {
    await open();
    await until(page, () => document.fonts.status === 'loaded');
    assert.deepEqual(await layoutFaults(page), [], view);
  }
  assert.deepEqual(problems, []);
});

const summaryOf = (page, id) => page.locator(`nav .row[data-id="${id}"] .summary-text`).innerText();
const cmdIndex = (page, cmd) => page.evaluate((c) => window.__stub.calls.map((x) => x.cmd).lastIndexOf(c), cmd);

test('a failed start reads the list again, from the new-chat form and from a stuck chat, and its error stays in sight', async () => {
  const error =
    "Your invitation was not delivered: the ledger's time when it landed (2023-11-14 22:13 UTC) is earlier than the " +
    "moment the other person's key package became valid (2026-12-15 03:09 UTC). This computer's clock or the ledger's " +
    'is wrong; starting again fails the same way until they agree.';
  const added = (peer) => chat({ id: 'nw', peer, startedHere: true, answered: false, undelivered: true });
  const threadAlerts = (page) => page.locator('main [role="alert"]').allInnerTexts();
  const cases = [
    {
      name: 'the new-chat form',
      list: [],
      after: [added(PEER_C)],
      begin: async (page) => {
        await page.getByRole('button', { name: 'New chat by address' }).click();
        await page.getByRole('textbox', { name: 'Wallet address' }).fill(PEER_C);
        await page.getByRole('button', { name: 'Start chat' }).click();
      },
      alert: 'main [role="alert"]',
    },
    {
      // As the engine answers it: the start set the stuck chat aside before its new one was refused.
      name: 'a stuck chat',
      list: [chat({ stuck: true })],
      after: [chat({ stuck: true, retired: true }), added(PEER_A)],
      begin: async (page) => {
        await page.locator('nav .row[data-id="aa01"]').click();
        await page.getByRole('button', { name: 'Start a new conversation' }).click();
      },
      alert: '.ended-block [role="alert"]',
      // The error belongs to the thread that ran the start: another chat opened leaves it behind.
      then: async (page) => {
        await page.getByRole('button', { name: 'Open the new conversation' }).click();
        await until(page, () => document.querySelector('main')?.innerText.includes('never saw this chat'), undefined, 'the new chat');
        assert.deepEqual(await threadAlerts(page), []);
        await page.locator('nav .row[data-id="aa01"]').click();
        await until(page, () => document.querySelector('.ended-block') !== null, undefined, 'the ended chat again');
        assert.deepEqual(await threadAlerts(page), []);
      },
    },
    {
      // The start failed before the stuck chat could be set aside: it stays, and so does its notice.
      name: 'a stuck chat that stays',
      list: [chat({ stuck: true })],
      after: [chat({ stuck: true })],
      begin: async (page) => {
        await page.locator('nav .row[data-id="aa01"]').click();
        await page.getByRole('button', { name: 'Start a new conversation' }).click();
      },
      alert: '.band .band-error',
    },
  ];
  for (const c of cases) {
    const world = readyWorld({ conversations: c.list, start: { reject: error } });
    const { page, context } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
    await ready(page, c.list.length);
    await until(page, () => window.__stub.count('status') === 1, undefined, 'the first refresh');
    await page.evaluate((list) => window.__stub.answer('conversations', list), c.after);
    const reads = (await calls(page, 'conversations')).length;
    await c.begin(page);
    // The refresh after the failed start has drawn the new list, and the thread what it now calls for.
    await until(page, (n) => window.__stub.calls.filter((x) => x.cmd === 'conversations' && x.end !== null).length > n,
      reads, `${c.name}: the list read again`);
    await ready(page, c.after.length);
    await until(page, (sel) => document.querySelector(sel) !== null, c.alert, `${c.name}: the error`);
    assert.equal(await page.locator(c.alert).innerText(), error, c.name);
    assert.ok((await cmdIndex(page, 'conversations')) > (await cmdIndex(page, 'start')), c.name);
    if (c.after.some((x) => x.id === 'nw')) assert.equal(await summaryOf(page, 'nw'), 'Invitation not delivered', c.name);
    if (c.then) await c.then(page);
    await context.close();
  }
});

test('an undelivered chat says so in place of the empty line or the waiting note, and offers no composer', async () => {
  const notice = 'Your invitation was not delivered, so Bq4n…XyZD never saw this chat and nothing written here reached them.';
  const base = { startedHere: true, answered: false, unsent: true, undelivered: true };
  const cases = [
    { name: 'no messages', over: base, messages: [] },
    { name: 'no messages, invitation waiting', over: { ...base, inviting: true }, messages: [] },
    { name: 'with a message', over: base, messages: [message({ outgoing: true, sender: ME, text: 'hi', state: 'finalized' })] },
  ];
  for (const c of cases) {
    const world = readyWorld({ conversations: [chat(c.over)], messages: c.messages });
    const { page, context, problems } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
    await ready(page, 1);
    assert.equal(await summaryOf(page, 'aa01'), 'Invitation not delivered', c.name);
    assert.equal(await page.locator('nav .row .warn-mark').count(), 1, `${c.name}: the row warns`);
    await page.locator('nav .row').click();
    await until(page, () => document.querySelector('.log-area [aria-busy]') === null && document.querySelector('.thread') !== null);
    // The notice is the log area's last word: alone, or beneath the messages.
    assert.equal(await page.locator('.log-area > :is(p, ol)').last().innerText(), notice, c.name);
    assert.equal(await page.locator('.log-area .log-note').count(), 1, `${c.name}: no other note`);
    assert.equal(await page.locator('.log .line').count(), c.messages.length, c.name);
    assert.equal(await page.locator('form.composer').count(), 0, `${c.name}: no composer`);
    assert.equal(await page.getByRole('button', { name: 'Send' }).count(), 0, c.name);
    assert.equal(await page.getByRole('textbox', { name: /^Message / }).count(), 0, c.name);
    assert.equal(await page.getByRole('button', { name: 'Dismiss' }).count(), 0, `${c.name}: no unsent notice`);
    assert.deepEqual(problems, [], c.name);
    await context.close();
  }
});

test('an open conversation that leaves the list gives way to the peer\'s live chat, or the thread closes', async () => {
  const others = [
    chat({ id: 'rq', state: 'request' }),
    chat({ id: 'old', retired: true }),
    chat({ id: 'bb02', peer: PEER_B }),
  ];
  const cases = [
    { name: 'a chat with a live successor', open: chat(), after: [...others, chat({ id: 'nw1' }), chat({ id: 'nw2' })], to: 'nw1' },
    { name: 'a chat without one', open: chat(), after: others, to: null },
    { name: 'a request', open: chat({ id: 'aa01', state: 'request' }), after: [chat({ id: 'nw1' })], to: null },
  ];
  for (const c of cases) {
    const world = readyWorld({ conversations: [c.open, chat({ id: 'bb02', peer: PEER_B })] });
    const { page, context, problems } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
    await ready(page, 2);
    await until(page, () => window.__stub.count('status') === 1, undefined, 'the first refresh');
    await page.locator('nav .row[data-id="aa01"]').click();
    await until(page, () => document.querySelector('.thread') !== null);
    const reads = (await calls(page, 'conversations')).length;

    await page.evaluate((list) => window.__stub.answer('conversations', list), c.after);
    await page.getByRole('button', { name: 'Sync', exact: true }).click();
    await until(page, () => window.__stub.count('status') === 2 && window.__stub.calls.every((x) => x.end !== null), undefined, c.name);
    assert.equal((await calls(page, 'conversations')).length, reads + 2, `${c.name}: the list is read once more`);
    if (c.to) {
      await until(page, (id) => document.querySelector(`nav .row[data-id="${id}"]`)?.getAttribute('aria-current') === 'true', c.to, c.name);
      assert.equal(await page.locator('main h1').innerText(), 'Bq4n…XyZD', c.name);
      assert.deepEqual((await calls(page, 'messages')).at(-1).args, { id: c.to }, c.name);
    } else {
      await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open', undefined, c.name);
      const profile = page.getByRole('button', { name: 'Your address and this device' });
      assert.equal(await profile.getAttribute('aria-pressed'), 'true', `${c.name}: nothing stays selected`);
    }
    assert.deepEqual(problems, [], c.name);
    await context.close();
  }
});

test('a conversation whose messages cannot be read is looked for in the list before the thread says so', async () => {
  const cases = [
    { name: 'gone, with a live chat', after: [chat({ id: 'nw1' })], to: 'nw1', alert: false },
    { name: 'gone, nothing left', after: [chat({ id: 'bb02', peer: PEER_B })], to: null, alert: false },
    { name: 'still listed', after: [chat()], to: 'aa01', alert: true },
  ];
  for (const c of cases) {
    const world = readyWorld({ conversations: [chat()] });
    const { page, context } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
    await ready(page, 1);
    await until(page, () => window.__stub.count('status') === 1, undefined, 'the first refresh');
    await page.evaluate((list) => {
      const s = window.__stub;
      s.answer('conversations', list);
      s.handlers.messages = (args) => (args.id === 'aa01' ? Promise.reject('no such conversation') : []);
    }, c.after);
    const reads = (await calls(page, 'conversations')).length;
    await page.locator('nav .row[data-id="aa01"]').click();
    await until(page, (n) => window.__stub.count('conversations') > n && window.__stub.calls.every((x) => x.end !== null), reads, c.name);
    if (c.to) await until(page, (id) => document.querySelector(`nav .row[data-id="${id}"]`)?.getAttribute('aria-current') === 'true', c.to, c.name);
    await until(page, () => document.querySelector('.log-area [aria-busy]') === null, undefined, c.name);
    const alert = page.locator('.log-area [role="alert"]');
    if (c.alert) {
      await until(page, () => document.querySelector('.log-area [role="alert"]') !== null, undefined, c.name);
      assert.equal(await alert.locator('p').innerText(), 'This chat could not be read: no such conversation', c.name);
    } else {
      assert.equal(await alert.count(), 0, c.name);
      assert.equal(await page.getByText('This chat could not be read', { exact: false }).count(), 0, c.name);
      assert.equal(await page.locator('main h1').innerText(), c.to ? 'Bq4n…XyZD' : 'No chat open', c.name);
    }
    assert.equal((await calls(page, 'conversations')).length, reads + 1, `${c.name}: one more read`);
    await context.close();
  }
});
