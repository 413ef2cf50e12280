import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chatSummary, relatedChats, successor } from '../../../web/src/summary.js';
import { shortAddress, networkLabel } from '../../../web/src/format.js';
import { errorText } from '../../../web/src/bridge.js';

const base = {
  id: 'c1',
  peer: 'PeerA',
  state: 'active',
  peerVerified: true,
  inviting: false,
  stuck: false,
  unsent: false,
  retired: false,
  startedHere: false,
  closedByPeer: false,
  renewedBy: null,
  answered: true,
  last: null,
  undelivered: false,
};
const c = (over) => ({ ...base, ...over });
const msg = (over) => ({ outgoing: false, text: 'hi', state: 'received', closure: false, closed: 0, time: null, ...over });

test('a row tells the most pressing thing first', () => {
  // [case, conversation, others in the list, summary, in trouble]
  const cases = [
    ['unverified request beats everything', c({ state: 'request', peerVerified: false, stuck: true, last: msg() }), [], 'Unverified request', true],
    ['request renewing an older chat', c({ state: 'request' }), [c({ id: 'old', renewedBy: 'c1' })], 'Asks to start a new chat', false],
    ['request from a stranger address only', c({ state: 'request' }), [c({ id: 'x', peer: 'Other', renewedBy: 'c1' })], 'Asks to message you', false],
    ['ended by the peer, unverified', c({ retired: true, closedByPeer: true, peerVerified: false, stuck: true }), [], 'Closed by the other side', false],
    ['ended here', c({ retired: true, unsent: true }), [], 'Ended, replaced', false],
    ['undelivered', c({ undelivered: true, startedHere: true, answered: false }), [], 'Invitation not delivered', true],
    ['ended beats undelivered', c({ undelivered: true, retired: true }), [], 'Ended, replaced', false],
    ['undelivered beats stuck and unsent', c({ undelivered: true, stuck: true, unsent: true, last: msg() }), [], 'Invitation not delivered', true],
    ['undelivered, unverified', c({ undelivered: true, peerVerified: false }), [], 'Unverified: Invitation not delivered', true],
    ['stuck beats unsent', c({ stuck: true, unsent: true }), [], 'Conversation stuck', true],
    ['renewed by a waiting request', c({ renewedBy: 'r9', unsent: true }), [c({ id: 'r9', state: 'request' })], 'Sent a new request', true],
    ['renewed, request gone', c({ renewedBy: 'r9' }), [], 'May have started a new chat', true],
    ['unsent only', c({ unsent: true, last: msg() }), [], 'A message was not sent', true],
    ['outgoing closure notice', c({ last: msg({ closure: true, outgoing: true }) }), [], 'Replaces an earlier chat', false],
    ['incoming closure that closed one', c({ last: msg({ closure: true, closed: 1 }) }), [], 'Replaces an earlier chat', false],
    ['incoming closure, nothing closed', c({ last: msg({ closure: true }) }), [], 'Closure notice, not confirmed', false],
    ['outgoing last message', c({ last: msg({ outgoing: true, text: 'see you' }) }), [], 'You: see you', false],
    ['incoming, unverified chat', c({ peerVerified: false, last: msg({ text: 'yo' }) }), [], 'Unverified: yo', true],
    ['invitation waits', c({ inviting: true, startedHere: true, answered: false }), [], 'Invitation waits to post', false],
    ['started here, no answer', c({ startedHere: true, answered: false }), [], 'No answer yet', false],
    ['nothing yet', c({}), [], 'No messages yet', false],
    ['a message beats the invitation', c({ inviting: true, last: msg({ text: 'first' }) }), [], 'first', false],
  ];
  for (const [name, conv, others, text, trouble] of cases) {
    const got = chatSummary(conv, [conv, ...others]);
    assert.equal(got.text, text, name);
    assert.equal(got.trouble, trouble, name);
  }
});

test('related chats only look at the same peer', () => {
  const me = c({ id: 'new', state: 'request' });
  const list = [
    me,
    c({ id: 'old', renewedBy: 'new', retired: true }),
    c({ id: 'live' }),
    c({ id: 'elsewhere', peer: 'PeerB', renewedBy: 'new' }),
  ];
  const r = relatedChats(list, me);
  assert.equal(r.older.id, 'old');
  assert.equal(r.current.id, 'live');
  assert.equal(r.request, null);
  assert.deepEqual(relatedChats(null, me), { older: null, request: null, current: null });
});

test('a thread whose conversation left the list follows the peer\'s live chat, or closes', () => {
  const list = [
    c({ id: 'req', state: 'request' }),
    c({ id: 'other', peer: 'PeerB' }),
    c({ id: 'ended', retired: true }),
    c({ id: 'live' }),
    c({ id: 'later' }),
  ];
  // [case, the conversation as last listed, the newest list, where the thread goes]
  const cases = [
    ['a chat goes to the first live chat with its peer', c({ id: 'gone' }), list, 'live'],
    ['an ended chat too', c({ id: 'gone', retired: true }), list, 'live'],
    ['no live chat with the peer', c({ id: 'gone' }), list.slice(0, 3), null],
    ['a request closes', c({ id: 'gone', state: 'request' }), list, null],
    ['never listed closes', null, list, null],
  ];
  for (const [name, gone, newest, want] of cases) assert.equal(successor(gone, newest), want, name);
});

test('shared formatters', () => {
  const table = [
    [shortAddress('0123456789'), '0123456789'],
    [shortAddress('0123456789A'), '0123…789A'],
    [networkLabel('devnet'), 'Solana devnet'],
    [networkLabel('unknown'), 'Solana RPC'],
    [networkLabel('file'), 'File ledger'],
    [networkLabel('toString'), 'File ledger'],
    [networkLabel(undefined), 'File ledger'],
    [errorText('no profile is open'), 'no profile is open'],
    [errorText(new Error('broken')), 'broken'],
    [errorText({ message: 'not an error' }), 'Something went wrong.'],
    [errorText(undefined), 'Something went wrong.'],
  ];
  for (const [got, want] of table) assert.equal(got, want);
});
