import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, layoutFaults, openPage, sharedBrowser, shot, until } from './harness.mjs';
import { identity, readyWorld, session } from './fixtures.mjs';

const T0 = Date.parse('2026-03-10T12:00:00Z');
const FEE_PAYER = '9WzDXwBbmkg8ZTbNMqUxvQRAyrZzDsGYdLVL9zYtAWWM';
const SIGNATURE = '5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW';

const env = sharedBrowser();

const newRpc = (over = {}) =>
  session({ ledger: 'rpc', network: 'devnet', keys: 'app', me: null, profileName: 'default', ...over });
const fund = (over = {}) => ({
  address: FEE_PAYER,
  state: 'sent',
  lamports: 5000000,
  code: null,
  message: null,
  signature: null,
  ...over,
});

const words = (page) => page.$$eval('li.step', (lis) => lis.map((li) => `${li.dataset.step}:${li.dataset.word}`));
const heading = (page) => page.locator('main h1').innerText();
const primary = (page) => page.locator('main .btn.primary');

function rpcWorld(over = {}) {
  return readyWorld({
    session: newRpc(),
    create_profile: { defer: true },
    fund: { defer: true },
    register: { defer: true },
    publish: { defer: true },
    progress: null,
    ...over,
  });
}

async function settle(page, cmd, value, rejected = false) {
  await until(page, (c) => window.__stub.pending.some((p) => p.call.cmd === c), cmd, `a pending ${cmd}`);
  await page.evaluate(([c, v, r]) => window.__stub.settle(c, v, r), [cmd, value, rejected]);
}

test('a new devnet profile runs the four steps in order and lands on "No chat open"', async () => {
  const { page, problems } = await openPage(env.chrome.browser, env.server.url, rpcWorld(), { clock: T0 });
  await until(page, () => document.querySelector('main h1')?.textContent === 'Set up the devnet preview');
  assert.equal(await primary(page).innerText(), 'Set up');
  assert.deepEqual(await words(page), ['keys:next', 'funds:next', 'record:next', 'publish:next']);
  assert.equal(await page.locator('nav .list-note').innerText(), 'No profile open.');
  await shot(page, 'setup');

  await primary(page).click();
  await until(page, () => document.querySelector('li.step[data-word="now"]') !== null);
  assert.deepEqual(await words(page), ['keys:now', 'funds:next', 'record:next', 'publish:next']);
  assert.equal(await primary(page).innerText(), 'Working');
  assert.ok(await primary(page).isDisabled());

  const steps = [
    ['create_profile', session({ ledger: 'rpc', network: 'devnet', keys: 'app' }), ['keys:done', 'funds:now', 'record:next', 'publish:next']],
    ['fund', fund(), ['keys:done', 'funds:done', 'record:now', 'publish:next']],
    ['register', identity({ source: 'chain' }), ['keys:done', 'funds:done', 'record:done', 'publish:now']],
  ];
  for (const [cmd, value, expected] of steps) {
    await settle(page, cmd, value);
    await until(page, (e) => [...document.querySelectorAll('li.step')].map((li) => `${li.dataset.step}:${li.dataset.word}`).join() === e.join(), expected, expected.join());
  }
  await settle(page, 'publish', 2);
  await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
  // Setup is done: the sync loop has started, and the first-run check never ran for the new keys.
  await until(page, () => window.__stub.count('sync') === 1);
  const order = (await calls(page)).map((c) => c.cmd).filter((c) => !['progress', 'identity'].includes(c));
  assert.deepEqual(order.slice(0, 6), ['session', 'create_profile', 'fund', 'register', 'publish', 'sync']);
  assert.deepEqual(problems, []);
});

test('a refused funds step stops the run there, and Retry resumes at that step', async () => {
  const cases = [
    {
      name: 'arriving, with a message',
      refusal: fund({ state: 'refused', code: 'arriving', message: 'The funds were sent and have not arrived yet.' }),
      error: 'The funds were sent and have not arrived yet.',
      faucet: false,
      transfer: false,
    },
    {
      name: 'no message, a signature',
      refusal: fund({ state: 'refused', code: 'pot_low', message: null, signature: SIGNATURE }),
      error: 'The starter funds did not arrive.',
      faucet: true,
      transfer: true,
    },
  ];
  for (const c of cases) {
    const { page } = await openPage(env.chrome.browser, env.server.url, rpcWorld(), { clock: T0 });
    await until(page, () => document.querySelector('main .btn.primary') !== null);
    await primary(page).click();
    await settle(page, 'create_profile', session({ ledger: 'rpc', network: 'devnet' }));
    await settle(page, 'fund', c.refusal);
    await until(page, () => document.querySelector('.setup-error') !== null, undefined, c.name);

    const block = await page.locator('.setup-error').innerText();
    assert.ok(block.startsWith(c.error), `${c.name}: ${block}`);
    assert.equal(block.includes('Devnet SOL can be sent to the fee payer below from any devnet faucet. Then press Retry.'), c.faucet, c.name);
    assert.ok(block.includes(FEE_PAYER), c.name);
    assert.equal(await page.getByRole('button', { name: "Copy the fee payer's address" }).count(), 1);
    assert.equal(await page.getByRole('button', { name: "Copy the transfer's signature" }).count(), c.transfer ? 1 : 0);
    if (c.transfer) assert.ok(block.includes('5VER…kQUW'), c.name);
    await until(page, () => document.fonts.status === 'loaded');
    assert.deepEqual(await layoutFaults(page), [], c.name);
    assert.deepEqual(await words(page), ['keys:done', 'funds:stopped', 'record:skipped', 'publish:skipped'], c.name);
    assert.equal(await primary(page).innerText(), 'Retry');

    await primary(page).click();
    await settle(page, 'fund', fund());
    await settle(page, 'register', identity());
    await settle(page, 'publish', 1);
    await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
    assert.equal((await calls(page, 'create_profile')).length, 1, `${c.name}: keys are not made twice`);
    assert.equal((await calls(page, 'fund')).length, 2, c.name);
    await page.context().close();
  }
});

test('a failed step keeps its own error text and Retry starts there', async () => {
  const { page } = await openPage(env.chrome.browser, env.server.url, rpcWorld(), { clock: T0 });
  await until(page, () => document.querySelector('main .btn.primary') !== null);
  await primary(page).click();
  await settle(page, 'create_profile', session({ ledger: 'rpc', network: 'devnet' }));
  await settle(page, 'fund', fund({ state: 'enough' }));
  await settle(page, 'register', 'The identity record was not written: timed out', true);
  await until(page, () => document.querySelector('.setup-error') !== null);
  assert.equal(await page.locator('.setup-error').innerText(), 'The identity record was not written: timed out');
  assert.deepEqual(await words(page), ['keys:done', 'funds:done', 'record:stopped', 'publish:skipped']);
  await primary(page).click();
  await settle(page, 'register', identity());
  await settle(page, 'publish', 1);
  await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
  assert.equal((await calls(page, 'fund')).length, 1);
});

test('progress is asked every 400 ms while a step runs, and "arrival" shows on the funds line', async () => {
  const { page } = await openPage(env.chrome.browser, env.server.url, rpcWorld({ progress: 'funds' }), { clock: T0 });
  await until(page, () => document.querySelector('main .btn.primary') !== null);
  await primary(page).click();
  await settle(page, 'create_profile', session({ ledger: 'rpc', network: 'devnet' }));
  await until(page, () => window.__stub.pending.some((p) => p.call.cmd === 'fund'));
  const started = (await calls(page, 'create_profile'))[0].at;

  await page.clock.runFor(399);
  assert.equal((await calls(page, 'progress')).length, 0);
  await page.clock.runFor(1);
  await until(page, () => window.__stub.count('progress') === 1);
  assert.equal((await calls(page, 'progress'))[0].at, started + 400);
  const funds = page.locator('li.step[data-step="funds"] .step-label');
  assert.equal(await funds.innerText(), 'Get starter devnet SOL for the fee payer');

  await page.evaluate(() => window.__stub.answer('progress', 'arrival'));
  await page.clock.runFor(400);
  await until(page, () => document.querySelector('li.step[data-step="funds"]').textContent.includes('Waiting'));
  assert.equal(await funds.innerText(), 'Get starter devnet SOL for the fee payer. Waiting for it to arrive');

  // A failed progress call is silent and keeps the last stage.
  await page.evaluate(() => window.__stub.refuse('progress', 'busy'));
  await page.clock.runFor(400);
  assert.equal(await funds.innerText(), 'Get starter devnet SOL for the fee payer. Waiting for it to arrive');

  await settle(page, 'fund', fund());
  await until(page, () => document.querySelector('li.step[data-step="record"]').dataset.word === 'now');
  assert.equal(await funds.innerText(), 'Get starter devnet SOL for the fee payer');
  await settle(page, 'register', identity());
  await settle(page, 'publish', 1);
  await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
  const asked = (await calls(page, 'progress')).length;
  await page.clock.runFor(2000);
  assert.equal((await calls(page, 'progress')).length, asked, 'no progress calls once the run ends');
});

test('an existing devnet profile missing from its record opens the wizard at funds', async () => {
  const world = rpcWorld({
    session: session({ ledger: 'rpc', network: 'devnet', keys: 'app' }),
    identity: identity({ source: 'chain', devices: [] }),
  });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => document.querySelector('li.step') !== null);
  assert.equal(await primary(page).innerText(), 'Continue');
  assert.deepEqual(await words(page), ['keys:done', 'funds:next', 'record:next', 'publish:next']);
  const text = await page.locator('main').innerText();
  assert.doesNotMatch(text, /Setting up makes two keys/);
  assert.doesNotMatch(text, /sealed with a key/);
  assert.equal((await calls(page, 'sync')).length, 0, 'no sync while setup is needed');
});

test('a wallet keypair file that failed to load shows "Not loaded" and holds the button', async () => {
  const world = rpcWorld({ session: newRpc({ keys: 'override', wallet: null, walletError: 'the wallet keypair file is not 64 numbers' }) });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => document.querySelector('main .btn.primary') !== null);
  const facts = await page.locator('main .facts').innerText();
  assert.match(facts, /Wallet\s+Not loaded/);
  assert.match(facts, /Ledger\s+Solana devnet/);
  assert.match(facts, /Profile\s+default/);
  assert.ok(await primary(page).isDisabled());
  assert.equal(await page.locator('main [role="alert"]').innerText(), 'the wallet keypair file is not 64 numbers');
  assert.match(await page.locator('main').innerText(), /keypair files named when the app was started/);
});

test('the centre panel takes the first case that holds', async () => {
  const cases = [
    { name: 'session fails', world: { session: { reject: 'the engine thread has stopped' } }, title: 'The engine did not answer', text: ['the engine thread has stopped'], buttons: ['Try again'] },
    { name: 'no session yet', world: { session: { defer: true } }, title: 'Opening the profile', text: ['Reading the profile folder.'], buttons: [] },
    {
      name: 'configuration error beats an open error',
      world: { session: session({ me: null, configError: '--profile needs a value', openError: 'x', openProblem: 'in_use' }) },
      title: 'This window could not start',
      text: ['--profile needs a value', 'Fix the command line or the environment and open the app again.'],
      buttons: [],
    },
    { name: 'key lost', world: { session: session({ me: null, openError: 'The key is gone.', openProblem: 'key_lost' }) }, title: 'This profile cannot be opened', text: ['The key is gone.', 'Chats in the old profile stay unreadable. The old folder is kept'], buttons: ['Start a new profile'] },
    { name: 'old build', world: { session: session({ me: null, openError: 'Made by an earlier build.', openProblem: 'old_build' }) }, title: 'This profile is from an earlier build', text: ['This version cannot open it. Nothing in it was changed.', 'Chats in the old profile stay behind.'], buttons: ['Start a new profile'] },
    { name: 'in use', world: { session: session({ me: null, openError: 'Open in another window.', openProblem: 'in_use' }) }, title: 'The profile could not be opened', text: ['Open in another window.', 'A profile opens in one window at a time.'], buttons: ['Try again'] },
    { name: 'no problem code', world: { session: session({ me: null, openError: 'Something broke.', openProblem: null }) }, title: 'The profile could not be opened', text: ['A profile opens in one window at a time.'], buttons: ['Try again'] },
    { name: 'unreadable', world: { session: session({ me: null, openError: 'The state file is damaged.', openProblem: 'unreadable' }) }, title: 'The profile could not be opened', text: ['The state file is damaged.'], absent: 'one window at a time', buttons: ['Try again'] },
    { name: 'no profile on a file ledger', world: { session: session({ me: null }) }, title: 'Create a test profile', text: ['This window has no profile in the folder “profile”.'], buttons: ['Set up'] },
    { name: 'ready', world: {}, title: 'No chat open', text: ['Pick a chat from the list'], buttons: ['New chat'] },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(env.chrome.browser, env.server.url, readyWorld(c.world), { clock: T0 });
    await until(page, (t) => document.querySelector('main h1')?.textContent === t, c.title, c.name);
    const text = await page.locator('main').innerText();
    for (const t of c.text) assert.ok(text.includes(t), `${c.name}: ${t}`);
    if (c.absent) assert.ok(!text.includes(c.absent), c.name);
    const buttons = await page.locator('main button').allInnerTexts();
    assert.deepEqual(buttons, c.buttons, c.name);
    await context.close();
  }
});

test('"Try again" reads the session again and the panels follow it', async () => {
  const world = readyWorld({ session: { reject: 'the engine call was cancelled' } });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => document.querySelector('main h1')?.textContent === 'The engine did not answer');
  await page.evaluate((s) => window.__stub.answer('session', s), session());
  await page.getByRole('button', { name: 'Try again' }).click();
  await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
});

test('starting over sets the old profile aside and the wizard starts from keys', async () => {
  const world = rpcWorld({ session: newRpc({ openError: 'The system keyring no longer holds the key.', openProblem: 'key_lost' }), start_over: { defer: true } });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => document.querySelector('main h1')?.textContent === 'This profile cannot be opened');
  await primary(page).click();
  await until(page, () => document.querySelector('main .btn.primary')?.textContent.includes('Working'));
  assert.ok(await primary(page).isDisabled());
  await settle(page, 'start_over', 'moving the profile aside: permission denied', true);
  await until(page, () => document.querySelectorAll('main [role="alert"]').length === 2);
  assert.equal(await page.locator('main [role="alert"]').nth(1).innerText(), 'moving the profile aside: permission denied');

  await page.evaluate(() => window.__stub.defer('start_over'));
  await primary(page).click();
  await settle(page, 'start_over', newRpc());
  await until(page, () => document.querySelector('main h1')?.textContent === 'Set up the devnet preview');
  assert.deepEqual(await words(page), ['keys:next', 'funds:next', 'record:next', 'publish:next']);
  assert.equal(await primary(page).innerText(), 'Set up');
  assert.equal(await page.locator('nav .list-note').innerText(), 'No profile open.');
});

test('on a devnet profile a failed record read lets the user in', async () => {
  const world = rpcWorld({ session: session({ ledger: 'rpc', network: 'devnet', keys: 'app' }), identity: { reject: 'timed out' } });
  const { page } = await openPage(env.chrome.browser, env.server.url, world, { clock: T0 });
  await until(page, () => document.querySelector('main h1')?.textContent === 'No chat open');
  await until(page, () => window.__stub.count('sync') === 1);
  assert.deepEqual((await calls(page, 'identity'))[0].args, { address: '' });
});
