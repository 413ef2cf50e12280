// View records as the shell writes them, with every key present.
export const ME = '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU';
export const PEER_A = 'Bq4nC9x2CwyBZ3G6XkQVTkRrrP2FqCEtYn1hNQ8oXyZD';
export const PEER_B = 'HN7cABqLq46Es1jh92dQQisAq662SmxELLLsHHe4YWrH';
export const PEER_C = 'CuieVDEDtLo7FypA9SbLM9saXFdb1dsshEkyErMqkRQq';
export const DEVICE = '4Nd1mYQAkFCGV7h6TU6P5vVPg6uVz5yfmEJjXdx3Zx4a';

export function session(over = {}) {
  return {
    profileName: 'profile',
    ledger: 'file',
    network: 'file',
    me: { address: ME, device: DEVICE },
    keys: 'file',
    wallet: null,
    walletError: null,
    openError: null,
    openProblem: null,
    configError: null,
    ...over,
  };
}

export function message(over = {}) {
  return {
    id: 1,
    outgoing: false,
    sender: PEER_A,
    text: 'hello',
    state: 'received',
    closure: false,
    closed: 0,
    closedHere: false,
    slot: 100,
    time: null,
    verified: true,
    ...over,
  };
}

export function chat(over = {}) {
  return {
    id: 'aa01',
    peer: PEER_A,
    state: 'active',
    peerVerified: true,
    epoch: 3,
    messages: 0,
    inviting: false,
    stuck: false,
    unsent: false,
    retired: false,
    startedHere: false,
    closedByPeer: false,
    renewedBy: null,
    renewalDeclined: false,
    answered: true,
    last: null,
    ...over,
  };
}

export function identity(over = {}) {
  return {
    wallet: ME,
    source: 'file',
    record: null,
    exists: true,
    kind: 'person',
    seq: null,
    updatedSlot: null,
    readAt: 500,
    devices: [{ key: DEVICE, addedSlot: 10, activeSlot: 12, revokedSlot: 0, state: 'authorized', thisDevice: true }],
    ...over,
  };
}

export const report = (over = {}) => ({
  requests: [],
  received: 0,
  epochs: 0,
  resent: 0,
  posted: 0,
  waiting: 0,
  faults: [],
  ...over,
});

export const status = (over = {}) => ({ outbox: 0, finalizedSlot: 900, pollSeconds: 3, ...over });

// A profile on a file ledger that is ready for chats.
export function readyWorld(over = {}) {
  return {
    session: session(),
    identity: identity(),
    sync: report(),
    status: status(),
    conversations: [],
    messages: [],
    ...over,
  };
}
