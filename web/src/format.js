export function shortAddress(text) {
  if (typeof text !== 'string' || text.length <= 10) return text;
  return `${text.slice(0, 4)}…${text.slice(-4)}`;
}

const NETWORK_LABELS = {
  devnet: 'Solana devnet',
  testnet: 'Solana testnet',
  localnet: 'Local validator',
  mainnet: 'Solana mainnet',
  unknown: 'Solana RPC',
};

export function networkLabel(word) {
  return Object.hasOwn(NETWORK_LABELS, word ?? '') ? NETWORK_LABELS[word] : 'File ledger';
}

export function clockTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString(undefined, {
    hour: 'numeric',
    minute: '2-digit',
    hourCycle: 'h23',
  });
}

export function clockTimeWithSeconds(ms) {
  return new Date(ms).toLocaleTimeString(undefined, {
    hour: 'numeric',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
}

function sameDate(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayLabel(seconds, now = new Date()) {
  const d = new Date(seconds * 1000);
  if (sameDate(d, now)) return 'Today';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDate(d, yesterday)) return 'Yesterday';
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}
