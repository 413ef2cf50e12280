import { useEffect, useRef, useState } from 'react';
import { commands, errorText } from './bridge.js';
import { clockTimeWithSeconds, networkLabel, shortAddress } from './format.js';
import { Alert, Button, CopyButton, Fact, Facts, Icon, WarnTriangle } from './ui.jsx';

export const deviceStateLabels = { pending: 'Pending', revoked: 'Revoked' };
export const publicNote = 'That a message was sent, its size and its time. Not its words.';

// Reads one identity record, again whenever a sync succeeds in a new 30-second stretch.
export function useIdentity(address, bucket) {
  const [identity, setIdentity] = useState(null);
  const [error, setError] = useState(null);
  const [loading, setLoading] = useState(false);
  const [counter, setCounter] = useState(0);
  const lastAddress = useRef(null);

  useEffect(() => {
    if (address == null) return undefined;
    if (address === lastAddress.current) {
      setLoading(true);
    } else {
      setIdentity(null);
      setError(null);
      setLoading(true);
      lastAddress.current = address;
    }
    let live = true;
    commands.identity(address).then(
      (view) => {
        if (!live) return;
        setIdentity(view);
        setError(null);
        setLoading(false);
      },
      (err) => {
        if (!live) return;
        setError(errorText(err));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [address, bucket, counter]);

  return { identity, error, loading, reload: () => setCounter((n) => n + 1) };
}

function RecordFacts({ id }) {
  const v = id.identity;
  if (v === null) {
    return (
      <Fact term="Record" busy={id.loading}>
        {id.loading ? 'Reading' : 'Not read'}
      </Fact>
    );
  }
  return (
    <>
      <Fact term="Record">
        {!v.exists ? (
          <span className="warn">None for this address</span>
        ) : v.record != null ? (
          <CopyButton text={v.record} label="Copy the record's account address">
            <span className="mono">{shortAddress(v.record)}</span>
            <Icon name="copy" />
          </CopyButton>
        ) : (
          'File stand-in'
        )}
      </Fact>
      <Fact term="Checked">{v.source === 'chain' ? '1 read source, at finalized' : 'Unsigned stand-in'}</Fact>
      {v.source === 'chain' && v.exists && v.seq != null && (
        <Fact term="Changes">
          {v.seq}
          {v.updatedSlot != null && (
            <span className="mono faint">
              {' slot '}
              {v.updatedSlot}
            </span>
          )}
        </Fact>
      )}
    </>
  );
}

function ReadError({ id }) {
  if (id.error === null) return null;
  return (
    <Alert>
      <p>{id.error}</p>
      <Button busy={id.loading} disabled={id.loading} onClick={id.reload}>
        {id.loading ? 'Reading' : 'Try again'}
      </Button>
    </Alert>
  );
}

function DeviceList({ id, empty }) {
  const v = id.identity;
  if (v === null) {
    return id.loading ? (
      <p className="note" aria-busy="true">
        Reading the record.
      </p>
    ) : (
      <p className="note">The record has not been read.</p>
    );
  }
  if (!v.exists || v.devices.length === 0) return <p className="note">{empty}</p>;
  return (
    <ul className="devices">
      {v.devices.map((d) => (
        <li key={d.key} className="device">
          <Icon name="device" />
          {d.thisDevice ? <span>This computer</span> : <span className="mono">{shortAddress(d.key)}</span>}
          <span className={`device-end device-${d.state}`} title={`Added at slot ${d.addedSlot}`}>
            {d.state === 'authorized' ? `slot ${d.activeSlot}` : (deviceStateLabels[d.state] ?? d.state)}
          </span>
        </li>
      ))}
    </ul>
  );
}

function SideSection({ title, icon, count, children }) {
  return (
    <section className="side-section">
      <h2>
        {icon && <Icon name={icon} />}
        <span>{title}</span>
        {count != null && <span className="count">{count}</span>}
      </h2>
      {children}
    </section>
  );
}

// A full address with a button that copies it.
function AddressSection({ title, address, label }) {
  return (
    <SideSection title={title}>
      <p className="full-address mono">{address}</p>
      <CopyButton text={address} label={label} className="btn">
        <Icon name="copy" />
        Copy address
      </CopyButton>
    </SideSection>
  );
}

function deviceCount(id) {
  return id.identity?.exists ? id.identity.devices.length : null;
}

export function PeerSidePanel({ desk, chat }) {
  const id = useIdentity(chat.peer, desk.syncBucket);
  return (
    <>
      <AddressSection title="Address" address={chat.peer} label="Copy address" />
      <SideSection title="Identity record">
        <Facts>
          <RecordFacts id={id} />
          <Fact term="Sender device">
            {chat.peerVerified ? 'Authorized' : <span className="warn">Not authorized</span>}
          </Fact>
          <Fact term="Key epoch">{chat.epoch}</Fact>
        </Facts>
        <ReadError id={id} />
      </SideSection>
      <SideSection title="Devices" count={deviceCount(id)}>
        <DeviceList id={id} empty="No devices: this address has no identity record." />
      </SideSection>
      <SideSection title="What anyone can see" icon="eye">
        <p className="note">{publicNote}</p>
      </SideSection>
    </>
  );
}

export function ProfileSidePanel({ desk }) {
  const s = desk.session;
  const me = s?.me ?? null;
  const id = useIdentity(me ? '' : null, desk.syncBucket);
  const [writing, setWriting] = useState(false);
  const rpc = s?.ledger === 'rpc';
  const ready = desk.setup === 'done';
  const inRecord = (id.identity?.devices ?? []).some((d) => d.thisDevice);
  const missing = ready && rpc && id.identity !== null && !inRecord;

  const write = async () => {
    setWriting(true);
    desk.setSetupError(null);
    try {
      await commands.register();
      id.reload();
      desk.publish();
    } catch (err) {
      desk.setSetupError(errorText(err));
    }
    setWriting(false);
  };

  return (
    <>
      {me && (
        <>
          <AddressSection title="Your address" address={me.address} label="Copy your address" />
          <SideSection title="Identity record">
            <Facts>
              <RecordFacts id={id} />
            </Facts>
            <ReadError id={id} />
            {missing && (
              <p className="warn" role="status">
                This device is not in the record yet, so others cannot verify its messages.
              </p>
            )}
            {desk.setupError !== null && <Alert>{desk.setupError}</Alert>}
            {(missing || (ready && rpc && desk.setupError !== null)) && (
              <Button busy={writing} disabled={writing} onClick={write}>
                {writing ? 'Writing, waiting for finality' : 'Write identity record'}
              </Button>
            )}
          </SideSection>
          <SideSection title="Key packages">
            <p className="note">Others can start a chat with this address once this device has published key packages.</p>
            {desk.published !== null && (
              <p role="status">
                Published in {desk.published} {desk.published === 1 ? 'transaction' : 'transactions'}.
              </p>
            )}
            {desk.publishError !== null && <Alert>Not published: {desk.publishError}</Alert>}
            {ready && (
              <Button busy={desk.publishing} disabled={desk.publishing} onClick={() => desk.publish()}>
                {desk.publishing ? 'Publishing' : 'Publish key packages'}
              </Button>
            )}
          </SideSection>
          <SideSection title="Devices" count={deviceCount(id)}>
            <DeviceList id={id} empty="No devices: this wallet has no identity record yet." />
          </SideSection>
        </>
      )}
      <SideSection title="Ledger">
        <p className="note">
          {rpc
            ? `${networkLabel(s.network)}. Every message is a transaction anyone can see.`
            : 'A file on this computer that stands in for Solana. Nothing leaves this machine.'}
        </p>
      </SideSection>
      <SideSection title="What anyone can see" icon="eye">
        <p className="note">{publicNote}</p>
        {rpc && (
          <p className="note">
            One fee payer pays for all your messages, so anyone can link them to each other and to your address.
          </p>
        )}
      </SideSection>
      {rpc && (
        <SideSection title="This preview">
          <ul className="preview-notes">
            <li>Runs on devnet, which can be reset. Messages on it can be lost.</li>
            <li>
              Keys and message history stay on this computer, sealed with a key the system keyring keeps for your user
              account. Other programs running as you are not kept out.
            </li>
            <li>
              Uninstalling leaves the profile and its key in the system keyring in place, unless you delete the
              application's folder in ~/.local/share, which deletes the profile with its keys and history.
            </li>
            <li>Unaudited.</li>
          </ul>
        </SideSection>
      )}
    </>
  );
}

export function StatusBar({ desk, open }) {
  const s = desk.session;
  const me = s?.me ?? null;
  const n = desk.faults.length;
  const [problemsOpen, setProblemsOpen] = useState(false);
  const showPanel = problemsOpen && n > 0;

  useEffect(() => {
    if (n === 0) setProblemsOpen(false);
  }, [n]);
  useEffect(() => {
    if (!showPanel) return undefined;
    const onKey = (e) => {
      if (e.key === 'Escape') setProblemsOpen(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [showPanel]);

  let word;
  if (desk.syncing) word = 'syncing';
  else if (desk.syncError !== null) word = 'sync failed';
  else if (n > 0) word = 'synced with problems';
  else if (desk.syncedAt !== null) word = `synced ${clockTimeWithSeconds(desk.syncedAt)}`;
  else word = 'not synced yet';

  let warning = null;
  if (desk.syncError !== null) warning = desk.syncError;
  else if (n === 0 && open && !open.peerVerified)
    warning = `${shortAddress(open.peer)}'s device is not authorized by its wallet's identity record.`;

  let dot = 'neutral';
  if (desk.syncError !== null || n > 0) dot = 'warn';
  else if (desk.syncedAt !== null) dot = 'good';

  const place = (f) => {
    if (f.conversation == null) return 'Outbox or inbox';
    const c = (desk.conversations ?? []).find((x) => x.id === f.conversation);
    return `Chat with ${shortAddress(c ? c.peer : f.conversation)}`;
  };

  return (
    <footer className="statusbar">
      <div className="sb-item sb-sync">
        <span className={`dot dot-${dot}`} aria-hidden="true" />
        <span>{networkLabel(s?.network)}</span>
        {me && <span className="faint sync-word">{word}</span>}
        {me && n > 0 && desk.syncError === null && (
          <button
            type="button"
            className="problems-btn"
            aria-expanded={showPanel}
            onClick={() => setProblemsOpen((o) => !o)}
          >
            {n === 1 ? '1 problem' : `${n} problems`}
          </button>
        )}
      </div>
      {me && desk.status !== null && (
        <div className="sb-item sb-outbox">
          <span className="ring" aria-hidden="true" />
          <span>
            Outbox: {desk.status.outbox} queued
          </span>
        </div>
      )}
      {me && desk.waiting > 0 && <div className="sb-item">A key change waits for finality</div>}
      {warning !== null && (
        <div className="sb-item sb-warning warn" role="status">
          <WarnTriangle />
          <span className="sb-warning-text">{warning}</span>
        </div>
      )}
      {showPanel && (
        <section className="problems" role="dialog" aria-label="Problems in the last sync">
          <div className="problems-head">
            <h2>Problems in the last sync</h2>
            <Button onClick={() => setProblemsOpen(false)}>Close</Button>
          </div>
          <ul>
            {desk.faults.map((f, i) => (
              <li key={i}>
                <span className="problem-place">{place(f)}</span>
                <span className="problem-error">{f.error}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </footer>
  );
}
