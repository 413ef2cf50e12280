'use strict';
// A Solana JSON-RPC ledger on 127.0.0.1 for the chain client's tests. It shares no code with the
// client: legacy and v0 transactions are decoded with @solana/web3.js, v1 by hand, and every
// signature is checked with @noble/curves.
//
// Usage: node sim.js [--post-program <base58>] [--identity-program <base58>] [--wall-clock]
// Block times start at a fixed moment in 2023 and move 0.4 s per slot; with --wall-clock each slot's
// block time is the moment (in whole seconds of this machine's clock) at which the chain reached it.
// Prints "LISTENING <port>" once ready; ends when its standard input closes. POST /control takes
// one JSON object and answers the state ({slot, finalized, transactions, disagreements, requests}):
//   faults: [{method ("*" for any), kind: status|rate_limited|bad_json|wrong_id|reset|redirect,
//             status, retryAfter, count (default 1), skip (matching requests let through first)}]
//   clearFaults, advance (slots), autoAdvance, finalizedLag, confirmedLag, failNextOnChain,
//   confirmedInListings;
//   identityAddress: <wallet> answers {address, bump} of the wallet's record instead;
//   inject: {transaction (base64), listedSlot} lands a transaction unchecked and answers {signature};
//   balances: {<address>: lamports} sets what getAccountInfo and getBalance report for an address;
//   fundScript: [{kind: grant|refuse|status, lamports, signature, arriveAfter (slots), error, message,
//                 status, body}] answers the next requests of the starter-funds route POST /fund in turn
//                 (a request with no entry left is granted 5000000 lamports at once); the state then
//                 also lists fundRequests, the addresses asked for.

const http = require('http');
const crypto = require('crypto');
const { VersionedTransaction, PublicKey } = require('@solana/web3.js');
const { ed25519 } = require('@noble/curves/ed25519');

// ---- base58, written out so the client's own codec cannot vouch for itself
const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function b58encode(bytes) {
  let n = 0n;
  for (const b of bytes) n = n * 256n + BigInt(b);
  let s = '';
  while (n > 0n) {
    s = ALPHABET[Number(n % 58n)] + s;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    s = '1' + s;
  }
  return s;
}
function b58decode(text) {
  let n = 0n;
  for (const c of text) {
    const d = ALPHABET.indexOf(c);
    if (d < 0) return null;
    n = n * 58n + BigInt(d);
  }
  const out = [];
  while (n > 0n) {
    out.unshift(Number(n % 256n));
    n /= 256n;
  }
  for (const c of text) {
    if (c !== '1') break;
    out.unshift(0);
  }
  return Buffer.from(out);
}

// ---- options
const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const POST_PROGRAM = option('--post-program', b58encode(Buffer.alloc(32, 7)));
const IDENTITY_PROGRAM = option('--identity-program', b58encode(Buffer.alloc(32, 9)));
const SYSTEM_PROGRAM = b58encode(Buffer.alloc(32, 0));
const GENESIS_TIME = 1700000000;
const WALL_CLOCK = args.includes('--wall-clock');

// ---- ledger state
const state = {
  slot: 10,
  autoAdvance: true, // every request moves the chain on by one slot
  confirmedLag: 1,
  finalizedLag: 2,
  blockhashes: new Set(),
  txs: new Map(), // signature text -> record
  byAddress: new Map(), // address text -> [signature text], oldest first
  accounts: new Map(), // address text -> [{slot, owner, data}], oldest first
  faults: [], // queued fault injections
  failNextOnChain: 0,
  confirmedInListings: false,
  disagreements: [], // decoded transactions whose re-encoding differs from what was sent
  requests: [], // method names in arrival order
  balances: new Map(), // address text -> lamports
  credits: [], // starter funds on their way: {address, lamports, slot}
  fundScript: [],
  fundRequests: [],
};

// Credits whose slot has come are added to the balance.
function settleCredits() {
  const due = state.credits.filter((c) => c.slot <= state.slot);
  state.credits = state.credits.filter((c) => c.slot > state.slot);
  for (const c of due) state.balances.set(c.address, (state.balances.get(c.address) || 0) + c.lamports);
}

function finalizedSlot() {
  return Math.max(0, state.slot - state.finalizedLag);
}
function confirmedSlot() {
  return Math.max(0, state.slot - state.confirmedLag);
}
function commitmentSlot(commitment) {
  if (commitment === 'processed') return state.slot;
  if (commitment === 'confirmed') return confirmedSlot();
  return finalizedSlot();
}
function statusOf(slot) {
  if (slot <= finalizedSlot()) return 'finalized';
  if (slot <= confirmedSlot()) return 'confirmed';
  return 'processed';
}
// Wall-clock mode: runs of slots reached within one second, {from (first slot), seconds}, oldest
// first, and the highest slot so far given a time.
const reached = [{ from: 0, seconds: Math.floor(Date.now() / 1000) }];
let timedUpTo = state.slot;
function noteSlotReached() {
  if (!WALL_CLOCK || state.slot <= timedUpTo) return;
  const seconds = Math.floor(Date.now() / 1000);
  if (reached[reached.length - 1].seconds !== seconds) reached.push({ from: timedUpTo + 1, seconds });
  timedUpTo = state.slot;
}
function blockTime(slot) {
  if (!WALL_CLOCK) return GENESIS_TIME + Math.floor((slot * 2) / 5);
  noteSlotReached();
  // The last run that begins at or before the slot.
  let lo = 0;
  let hi = reached.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (reached[mid].from <= slot) lo = mid;
    else hi = mid - 1;
  }
  return reached[lo].seconds;
}
function blockhashFor(slot) {
  return b58encode(crypto.createHash('sha256').update(`blockhash ${slot}`).digest());
}

// ---- transaction decoding
function readCompactU16(buf, at) {
  let value = 0;
  for (let i = 0; i < 3; i++) {
    const b = buf[at.pos++];
    if (b === undefined) throw new Error('transaction ends early');
    value |= (b & 0x7f) << (7 * i);
    if ((b & 0x80) === 0) return value;
  }
  throw new Error('length does not end');
}

// v1 layout: version byte, header, config mask, blockhash, counts, keys, config values,
// instruction headers, instruction bodies, then the signatures.
function decodeV1(buf) {
  let p = 0;
  const need = (n) => {
    if (p + n > buf.length) throw new Error('transaction ends early');
  };
  need(8);
  const header = [buf[1], buf[2], buf[3]];
  const mask = buf.readUInt32LE(4);
  if (mask > 31 || ((mask & 1) !== 0) !== ((mask & 2) !== 0)) throw new Error('unknown v1 config mask');
  p = 8;
  need(34);
  const blockhash = b58encode(buf.subarray(p, p + 32));
  p += 32;
  const ixCount = buf[p++];
  const keyCount = buf[p++];
  need(32 * keyCount);
  const keys = [];
  for (let i = 0; i < keyCount; i++, p += 32) keys.push(b58encode(buf.subarray(p, p + 32)));
  const configs = {};
  if (mask & 3) {
    need(8);
    configs.priorityFee = buf.readBigUInt64LE(p);
    p += 8;
  }
  for (const bit of [2, 3, 4]) {
    if (mask & (1 << bit)) {
      need(4);
      configs[bit] = buf.readUInt32LE(p);
      p += 4;
    }
  }
  need(4 * ixCount);
  const heads = [];
  for (let i = 0; i < ixCount; i++, p += 4) {
    heads.push({ program: buf[p], accounts: buf[p + 1], dataLength: buf.readUInt16LE(p + 2) });
  }
  const instructions = heads.map((h) => {
    need(h.accounts + h.dataLength);
    const accounts = [...buf.subarray(p, p + h.accounts)];
    p += h.accounts;
    const data = Buffer.from(buf.subarray(p, p + h.dataLength));
    p += h.dataLength;
    return { programIdIndex: h.program, accountKeyIndexes: accounts, data };
  });
  if (header[0] === 0) throw new Error('no signatures');
  if (buf.length - p !== 64 * header[0]) throw new Error('v1 signature block has the wrong length');
  const signatures = [];
  for (let i = 0; i < header[0]; i++) signatures.push(Buffer.from(buf.subarray(p + 64 * i, p + 64 * i + 64)));
  if (configs[2] !== undefined && configs[2] !== 20000 * ixCount) throw new Error('unexpected compute-unit limit');
  if (configs[3] !== undefined && configs[3] !== 131072) throw new Error('unexpected loaded-accounts limit');
  return { version: 1, header, keys, blockhash, instructions, signatures, message: buf.subarray(0, p) };
}

function decodeTransaction(buf) {
  if (buf.length === 0) throw new Error('empty transaction');
  if (buf[0] === 0x81) return decodeV1(buf);
  const tx = VersionedTransaction.deserialize(buf);
  const message = Buffer.from(tx.message.serialize());
  const at = { pos: 0 };
  const count = readCompactU16(buf, at);
  if (Buffer.compare(Buffer.from(tx.serialize()), buf) !== 0 ||
      Buffer.compare(buf.subarray(at.pos + 64 * count), message) !== 0) {
    state.disagreements.push(buf.toString('base64'));
    throw new Error('the transaction does not re-encode to the bytes sent');
  }
  const m = tx.message;
  return {
    version: tx.version === 'legacy' ? 'legacy' : tx.version,
    header: [m.header.numRequiredSignatures, m.header.numReadonlySignedAccounts, m.header.numReadonlyUnsignedAccounts],
    keys: m.staticAccountKeys.map((k) => k.toBase58()),
    blockhash: m.recentBlockhash,
    instructions: m.compiledInstructions.map((ix) => ({
      programIdIndex: ix.programIdIndex,
      accountKeyIndexes: [...ix.accountKeyIndexes],
      data: Buffer.from(ix.data),
    })),
    signatures: tx.signatures.map((s) => Buffer.from(s)),
    message,
  };
}

// ---- the identity program: one record account per wallet at the address of ("id", wallet)
function identityAddress(wallet) {
  const [address, bump] = PublicKey.findProgramAddressSync(
    [Buffer.from('id'), b58decode(wallet)],
    new PublicKey(IDENTITY_PROGRAM),
  );
  return { address: address.toBase58(), bump };
}

function currentAccount(address, atSlot) {
  const versions = state.accounts.get(address) || [];
  let found = null;
  for (const v of versions) if (v.slot <= atSlot) found = v;
  return found;
}

function runIdentity(ix, keys, slot, pending) {
  const accounts = ix.accountKeyIndexes.map((i) => keys[i]);
  if (accounts.length !== 4) return { Custom: 1 };
  const [record, wallet, payer, system] = accounts;
  if (system !== SYSTEM_PROGRAM) return { Custom: 2 };
  const walletIndex = keys.indexOf(wallet);
  const payerIndex = keys.indexOf(payer);
  if (walletIndex < 0 || walletIndex >= pending.header[0] || payerIndex < 0 || payerIndex >= pending.header[0]) {
    return 'MissingRequiredSignature';
  }
  const { address, bump } = identityAddress(wallet);
  if (address !== record) return 'InvalidSeeds';
  const existing = pending.accounts.get(record) || currentAccount(record, Infinity);
  const data = ix.data;
  if (data[0] === 0) {
    if (data.length !== 78) return 'InvalidInstructionData';
    if (existing) return { Custom: 0 };
    if (data[1] > 1) return 'InvalidInstructionData';
    const account = Buffer.alloc(166 + 57);
    account[0] = 1;
    account[1] = bump;
    account[2] = data[1];
    b58decode(wallet).copy(account, 4);
    account.writeBigUInt64LE(1n, 68);
    account.writeBigUInt64LE(BigInt(slot), 76);
    account[165] = 1;
    data.copy(account, 166, 2, 34);
    account.writeBigUInt64LE(BigInt(slot), 166 + 32);
    account.writeBigUInt64LE(BigInt(slot), 166 + 40);
    pending.accounts.set(record, { slot, owner: IDENTITY_PROGRAM, data: account });
    return null;
  }
  if (data[0] === 1) {
    if (data.length !== 33) return 'InvalidInstructionData';
    if (!existing) return 'UninitializedAccount';
    const old = existing.data;
    const n = old[165];
    if (n >= 16) return { Custom: 3 };
    for (let i = 0; i < n; i++) {
      if (Buffer.compare(old.subarray(166 + 57 * i, 166 + 57 * i + 32), data.subarray(1, 33)) === 0) {
        return { Custom: 4 };
      }
    }
    const account = Buffer.alloc(166 + 57 * (n + 1));
    old.copy(account);
    account[165] = n + 1;
    account.writeBigUInt64LE(old.readBigUInt64LE(68) + 1n, 68);
    account.writeBigUInt64LE(BigInt(slot), 76);
    const at = 166 + 57 * n;
    data.copy(account, at, 1, 33);
    account.writeBigUInt64LE(BigInt(slot), at + 32);
    account.writeBigUInt64LE(BigInt(slot), at + 40);
    pending.accounts.set(record, { slot, owner: IDENTITY_PROGRAM, data: account });
    return null;
  }
  return 'InvalidInstructionData';
}

// Runs the instructions; the post program accepts anything and keeps nothing.
function execute(decoded, slot) {
  const pending = { header: decoded.header, accounts: new Map() };
  for (let i = 0; i < decoded.instructions.length; i++) {
    const ix = decoded.instructions[i];
    const program = decoded.keys[ix.programIdIndex];
    if (program === undefined) return { err: { InstructionError: [i, 'InvalidAccountData'] }, pending };
    for (const k of ix.accountKeyIndexes) {
      if (decoded.keys[k] === undefined) return { err: { InstructionError: [i, 'InvalidAccountData'] }, pending };
    }
    if (program === IDENTITY_PROGRAM) {
      const err = runIdentity(ix, decoded.keys, slot, pending);
      if (err) return { err: { InstructionError: [i, err] }, pending };
    } else if (program !== POST_PROGRAM) {
      return { err: { InstructionError: [i, 'IncorrectProgramId'] }, pending };
    }
  }
  return { err: null, pending };
}

// ---- JSON-RPC methods
class RpcFailure extends Error {
  constructor(code, message, data) {
    super(message);
    this.code = code;
    this.data = data;
  }
}

function config(params, index) {
  const c = params[index];
  return c && typeof c === 'object' && !Array.isArray(c) ? c : {};
}

const methods = {
  getSlot(params) {
    return commitmentSlot(config(params, 0).commitment);
  },
  getBlockTime(params) {
    const slot = params[0];
    if (!Number.isInteger(slot) || slot < 0) throw new RpcFailure(-32602, 'Invalid params');
    if (slot > state.slot) throw new RpcFailure(-32004, `Block not available for slot ${slot}`);
    return blockTime(slot);
  },
  getLatestBlockhash(params) {
    const slot = commitmentSlot(config(params, 0).commitment);
    const blockhash = blockhashFor(slot);
    state.blockhashes.add(blockhash);
    return { context: { slot: state.slot }, value: { blockhash, lastValidBlockHeight: slot + 150 } };
  },
  getBalance(params) {
    const balance = state.balances.get(params[0]);
    return { context: { slot: state.slot }, value: balance !== undefined ? balance : 1000000000 };
  },
  getAccountInfo(params) {
    const c = config(params, 1);
    const balance = state.balances.get(params[0]);
    const account = currentAccount(params[0], commitmentSlot(c.commitment));
    // An address that only holds lamports is a system account without data.
    if (!account && balance === undefined) return { context: { slot: state.slot }, value: null };
    let data = account ? account.data : Buffer.alloc(0);
    const space = data.length;
    if (c.dataSlice) data = data.subarray(c.dataSlice.offset, c.dataSlice.offset + c.dataSlice.length);
    return {
      context: { slot: state.slot },
      value: {
        data: [data.toString('base64'), 'base64'],
        executable: false,
        lamports: balance !== undefined ? balance : 2000000,
        owner: account ? account.owner : SYSTEM_PROGRAM,
        rentEpoch: 0,
        space,
      },
    };
  },
  getSignaturesForAddress(params) {
    const c = config(params, 1);
    const limit = Math.min(c.limit || 1000, 1000);
    const visible = state.confirmedInListings ? confirmedSlot() : commitmentSlot(c.commitment);
    const list = (state.byAddress.get(params[0]) || [])
      .map((sig) => state.txs.get(sig))
      .filter((t) => t.slot <= visible)
      .sort((a, b) => b.slot - a.slot || b.order - a.order);
    let start = 0;
    if (c.before) {
      start = list.findIndex((t) => t.signature === c.before);
      if (start < 0) return [];
      start += 1;
    }
    return list.slice(start, start + limit).map((t) => ({
      signature: t.signature,
      slot: t.listedSlot !== undefined ? t.listedSlot : t.slot,
      err: t.err,
      memo: null,
      blockTime: blockTime(t.slot),
      confirmationStatus: statusOf(t.slot),
    }));
  },
  getTransaction(params) {
    const c = config(params, 1);
    const t = state.txs.get(params[0]);
    if (!t || t.slot > commitmentSlot(c.commitment)) return null;
    const supported = c.maxSupportedTransactionVersion;
    if (t.version !== 'legacy' && (supported === undefined || supported < t.version)) {
      throw new RpcFailure(-32015, `Transaction version (${t.version}) is not supported by the requesting client.`);
    }
    return {
      slot: t.slot,
      blockTime: blockTime(t.slot),
      meta: { err: t.err, fee: 5000, loadedAddresses: { writable: [], readonly: [] }, status: t.err ? { Err: t.err } : { Ok: null } },
      transaction: [t.bytes.toString('base64'), 'base64'],
      version: t.version,
    };
  },
  getSignatureStatuses(params) {
    const value = (params[0] || []).map((sig) => {
      const t = state.txs.get(sig);
      if (!t) return null;
      const status = statusOf(t.slot);
      return {
        slot: t.slot,
        confirmations: status === 'finalized' ? null : state.slot - t.slot,
        err: t.err,
        status: t.err ? { Err: t.err } : { Ok: null },
        confirmationStatus: status,
      };
    });
    return { context: { slot: state.slot }, value };
  },
  sendTransaction(params) {
    const c = config(params, 1);
    if (c.encoding !== 'base64') throw new RpcFailure(-32602, 'only base64 is served here');
    const bytes = Buffer.from(params[0], 'base64');
    let decoded;
    try {
      decoded = decodeTransaction(bytes);
    } catch (e) {
      throw new RpcFailure(-32602, `failed to deserialize transaction: ${e.message}`);
    }
    if (decoded.signatures.length !== decoded.header[0] || decoded.keys.length < decoded.header[0]) {
      throw new RpcFailure(-32602, 'signature count does not match the header');
    }
    for (let i = 0; i < decoded.signatures.length; i++) {
      if (!ed25519.verify(decoded.signatures[i], decoded.message, b58decode(decoded.keys[i]))) {
        throw new RpcFailure(-32003, 'Transaction signature verification failure');
      }
    }
    const signature = b58encode(decoded.signatures[0]);
    if (state.txs.has(signature)) return signature;
    if (!state.blockhashes.has(decoded.blockhash)) {
      throw new RpcFailure(-32002, 'Transaction simulation failed: Blockhash not found', { err: 'BlockhashNotFound' });
    }
    const slot = state.slot;
    let { err, pending } = execute(decoded, slot);
    if (err && c.skipPreflight === false) {
      throw new RpcFailure(-32002, 'Transaction simulation failed: Error processing Instruction', { err });
    }
    if (!err && state.failNextOnChain > 0) {
      state.failNextOnChain -= 1;
      err = { InstructionError: [0, { Custom: 99 }] };
    }
    if (!err) {
      for (const [address, version] of pending.accounts) {
        if (!state.accounts.has(address)) state.accounts.set(address, []);
        state.accounts.get(address).push(version);
      }
    }
    const record = { signature, slot, err, bytes, version: decoded.version, order: state.txs.size };
    state.txs.set(signature, record);
    for (const key of new Set(decoded.keys)) {
      if (!state.byAddress.has(key)) state.byAddress.set(key, []);
      state.byAddress.get(key).push(signature);
    }
    return signature;
  },
};

// ---- faults: each matches a method (or "*"), lets `skip` matching requests pass, then fires `count` times
function takeFault(method) {
  const i = state.faults.findIndex((f) => f.method === '*' || f.method === method);
  if (i < 0) return null;
  const f = state.faults[i];
  if (f.skip > 0) {
    f.skip -= 1;
    return null;
  }
  f.count = (f.count || 1) - 1;
  if (f.count <= 0) state.faults.splice(i, 1);
  return f;
}

// Lands a transaction as given, without checking its signatures or blockhash, so that readers can be
// shown what a dishonest node would serve. `listedSlot` makes the signature listing report another
// slot than getTransaction does.
function inject({ transaction, listedSlot }) {
  const bytes = Buffer.from(transaction, 'base64');
  const decoded = decodeTransaction(bytes);
  const signature = b58encode(decoded.signatures[0]);
  const slot = state.slot;
  const record = { signature, slot, err: null, bytes, version: decoded.version, order: state.txs.size };
  if (listedSlot !== undefined) record.listedSlot = listedSlot;
  state.txs.set(signature, record);
  for (const key of new Set(decoded.keys)) {
    if (!state.byAddress.has(key)) state.byAddress.set(key, []);
    state.byAddress.get(key).push(signature);
  }
  return signature;
}

function control(cmd) {
  if (cmd.clearFaults) state.faults = [];
  if (cmd.faults) state.faults.push(...cmd.faults);
  if (cmd.advance) state.slot += cmd.advance;
  noteSlotReached();
  if (cmd.autoAdvance !== undefined) state.autoAdvance = cmd.autoAdvance;
  if (cmd.finalizedLag !== undefined) state.finalizedLag = cmd.finalizedLag;
  if (cmd.confirmedLag !== undefined) state.confirmedLag = cmd.confirmedLag;
  if (cmd.failNextOnChain !== undefined) state.failNextOnChain = cmd.failNextOnChain;
  if (cmd.confirmedInListings !== undefined) state.confirmedInListings = cmd.confirmedInListings;
  if (cmd.inject) return { signature: inject(cmd.inject) };
  if (cmd.identityAddress) return identityAddress(cmd.identityAddress);
  if (cmd.balances) for (const [address, lamports] of Object.entries(cmd.balances)) state.balances.set(address, lamports);
  if (cmd.fundScript) state.fundScript.push(...cmd.fundScript);
  return {
    fundRequests: state.fundRequests,
    slot: state.slot,
    finalized: finalizedSlot(),
    transactions: state.txs.size,
    disagreements: state.disagreements.length,
    requests: state.requests,
  };
}

// The starter-funds service: one scripted answer per request, in order.
function fund(res, text) {
  let address = null;
  try {
    address = JSON.parse(text).address;
  } catch (e) {
    return reply(res, 400, { ok: false, error: 'bad_request', message: 'the body is not JSON' });
  }
  state.fundRequests.push(address);
  const step = state.fundScript.shift() || { kind: 'grant' };
  if (step.kind === 'status') return reply(res, step.status || 500, step.body || '');
  if (step.kind === 'refuse') {
    const body = { ok: false, error: step.error, message: step.message || '' };
    if (step.signature) body.signature = step.signature;
    return reply(res, 200, body);
  }
  const lamports = step.lamports !== undefined ? step.lamports : 5000000;
  state.credits.push({ address, lamports, slot: state.slot + (step.arriveAfter || 0) });
  settleCredits();
  const body = { ok: true, lamports };
  if (step.signature !== null) body.signature = step.signature || b58encode(crypto.randomBytes(64));
  return reply(res, 200, body);
}

function reply(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    if (req.url === '/control') {
      try {
        return reply(res, 200, control(JSON.parse(text || '{}')));
      } catch (e) {
        return reply(res, 400, { error: e.message });
      }
    }
    if (req.url === '/fund') return fund(res, text);
    let request;
    try {
      request = JSON.parse(text);
    } catch (e) {
      return reply(res, 200, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
    }
    const method = request.method;
    state.requests.push(method);
    const fault = takeFault(method);
    if (fault) {
      switch (fault.kind) {
        case 'status':
          return reply(res, fault.status, fault.body || '', fault.retryAfter ? { 'retry-after': String(fault.retryAfter) } : {});
        case 'rate_limited':
          return reply(res, 200, {
            jsonrpc: '2.0',
            id: request.id,
            error: { code: -32429, message: 'rate limited', data: { reason: 'rate_limited' } },
          });
        case 'bad_json':
          return reply(res, 200, '{"jsonrpc":"2.0","id":');
        case 'wrong_id':
          return reply(res, 200, { jsonrpc: '2.0', id: 'not-yours', result: 0 });
        case 'reset':
          return req.socket.destroy();
        case 'redirect':
          res.writeHead(307, { location: req.url });
          return res.end();
        default:
          break;
      }
    }
    if (state.autoAdvance) state.slot += 1;
    noteSlotReached();
    settleCredits();
    const handler = methods[method];
    if (!handler) {
      return reply(res, 200, { jsonrpc: '2.0', id: request.id, error: { code: -32601, message: 'Method not found' } });
    }
    try {
      const result = handler(Array.isArray(request.params) ? request.params : []);
      return reply(res, 200, { jsonrpc: '2.0', id: request.id, result });
    } catch (e) {
      if (e instanceof RpcFailure) {
        const error = { code: e.code, message: e.message };
        if (e.data !== undefined) error.data = e.data;
        return reply(res, 200, { jsonrpc: '2.0', id: request.id, error });
      }
      return reply(res, 200, { jsonrpc: '2.0', id: request.id, error: { code: -32603, message: String(e.message) } });
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
// The test that started the simulator ends it by closing its standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
