import { useEffect, useRef, useState } from 'react';
import { commands, errorText } from './bridge.js';
import { networkLabel, shortAddress } from './format.js';
import { Alert, Button, CopyButton, Fact, Facts, Icon, Panel } from './ui.jsx';
import { NewChatPanel, ThreadPanel } from './Thread.jsx';

export const devnetSteps = [
  { id: 'keys', label: 'Make the keys on this computer' },
  { id: 'funds', label: 'Get starter devnet SOL for the fee payer' },
  { id: 'record', label: 'Write your identity record and wait for it to finalize' },
  { id: 'publish', label: 'Publish key packages, so others can start a chat with you' },
];

export const fileSteps = [
  { id: 'keys', label: 'Make a test address and a device key' },
  { id: 'publish', label: 'Publish key packages to the file ledger' },
];

export const stepWords = {
  done: 'Done',
  now: 'Working',
  next: 'Next',
  stopped: 'Stopped',
  skipped: 'Not started',
};

const PROGRESS_MS = 400;

export function MainPanel({ desk, open, composing, onCompose, onStarted, onCancel, onBack }) {
  const s = desk.session;
  if (desk.sessionError !== null) {
    return (
      <Panel title="The engine did not answer" actions={<Button onClick={desk.loadSession}>Try again</Button>}>
        <Alert>{desk.sessionError}</Alert>
      </Panel>
    );
  }
  if (s === null) {
    return (
      <Panel title="Opening the profile" busy>
        <p>Reading the profile folder.</p>
      </Panel>
    );
  }
  if (s.configError != null) {
    return (
      <Panel title="This window could not start">
        <Alert>{s.configError}</Alert>
        <p>Fix the command line or the environment and open the app again. The project's README lists both.</p>
      </Panel>
    );
  }
  if (s.me == null && s.openError != null) {
    if (s.openProblem === 'key_lost' || s.openProblem === 'old_build') {
      return <StartOverPanel session={s} desk={desk} />;
    }
    const oneWindow = s.openProblem === 'in_use' || s.openProblem == null;
    return (
      <Panel title="The profile could not be opened" actions={<Button onClick={desk.loadSession}>Try again</Button>}>
        <Alert>{s.openError}</Alert>
        {oneWindow && (
          <p>A profile opens in one window at a time. Close the other window or the command-line client, then try again.</p>
        )}
      </Panel>
    );
  }
  if (s.me == null || desk.setup !== 'done') return <SetupPanel session={s} desk={desk} />;
  if (composing) return <NewChatPanel desk={desk} onStarted={onStarted} onCancel={onCancel} />;
  if (open) return <ThreadPanel key={open.id} desk={desk} chat={open} onBack={onBack} onStarted={onStarted} />;
  return (
    <Panel
      title="No chat open"
      actions={
        <Button primary onClick={onCompose}>
          New chat
        </Button>
      }
    >
      <p>
        Pick a chat from the list, or start one with a wallet address. Anyone who has this profile's address can
        start one with you.
      </p>
    </Panel>
  );
}

export function StepList({ steps, current, busy, failed, note }) {
  return (
    <ol className="steps" aria-live="polite">
      {steps.map((step, i) => {
        let word;
        if (i < current) word = 'done';
        else if (i === current && failed) word = 'stopped';
        else if (i === current && busy) word = 'now';
        else word = failed ? 'skipped' : 'next';
        return (
          <li key={step.id} className={`step step-${word}`} data-step={step.id} data-word={word} aria-current={word === 'now' ? 'step' : undefined}>
            <span className="step-mark" aria-hidden="true" />
            <span className="step-label">
              {step.label}
              {word === 'now' && note ? note : null}
            </span>
            <span className="step-word">{stepWords[word]}</span>
          </li>
        );
      })}
    </ol>
  );
}

export function SetupPanel({ session, desk }) {
  const rpc = session.ledger === 'rpc';
  const steps = rpc ? devnetSteps : fileSteps;
  const [at, setAt] = useState(() => (session.me == null ? 'keys' : rpc ? 'funds' : 'publish'));
  const [busy, setBusy] = useState(false);
  const [stage, setStage] = useState(null);
  const [error, setError] = useState(null);
  const [refusal, setRefusal] = useState(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Ask the shell what the engine is doing while a step runs.
  useEffect(() => {
    if (!busy) return undefined;
    const timer = setInterval(() => {
      commands.progress().then(
        (word) => {
          if (alive.current) setStage(word);
        },
        () => {},
      );
    }, PROGRESS_MS);
    return () => clearInterval(timer);
  }, [busy]);

  if (session.me != null && desk.setup === 'checking') {
    return (
      <Panel title="Opening the profile" busy>
        <p>Reading this profile's identity record.</p>
      </Panel>
    );
  }

  const index = Math.max(0, steps.findIndex((s) => s.id === at));
  const failed = error !== null;
  const run = async () => {
    setBusy(true);
    setError(null);
    setRefusal(null);
    desk.setSetupError(null);
    desk.setSetup('needed');
    let ok = true;
    for (let i = index; i < steps.length; i += 1) {
      const id = steps[i].id;
      setAt(id);
      try {
        if (id === 'keys') {
          desk.setSession(await commands.createProfile());
        } else if (id === 'funds') {
          const result = await commands.fund();
          if (result.state === 'refused') {
            setRefusal(result);
            setError(result.message ?? 'The starter funds did not arrive.');
            ok = false;
          }
        } else if (id === 'record') {
          await commands.register();
        } else if (id === 'publish') {
          await commands.publish();
        }
      } catch (err) {
        setError(errorText(err));
        ok = false;
      }
      if (!ok) break;
    }
    if (ok) desk.setSetup('done');
    setBusy(false);
    setStage(null);
  };

  const first = index === 0;
  let label = 'Set up';
  if (busy) label = 'Working';
  else if (failed) label = 'Retry';
  else if (session.me != null && !first) label = 'Continue';
  const walletMissing = session.keys === 'override' && session.me == null && session.wallet == null;
  const note = at === 'funds' && stage === 'arrival' ? '. Waiting for it to arrive' : null;

  return (
    <Panel
      title={rpc ? 'Set up the devnet preview' : 'Create a test profile'}
      actions={
        <Button primary busy={busy} disabled={busy || walletMissing} onClick={run}>
          {label}
        </Button>
      }
    >
      {rpc ? (
        <>
          <p>
            This is a preview on Solana devnet, a test network. Devnet can be reset, and messages on it can be lost.
            The app is unaudited.
          </p>
          {session.me == null &&
            (session.keys === 'app' ? (
              <p>
                Setting up makes two keys on this computer. Your devnet wallet is your address: it signs changes to your
                identity record and nothing else. A separate fee payer pays for and signs every message you send.
                Neither key leaves this computer or is shown here.
              </p>
            ) : (
              <p>
                The wallet and the fee payer here are keypair files named when the app was started. The wallet signs
                your identity record and nothing else, and no key reaches this screen.
              </p>
            ))}
          {session.me == null && (
            <p>
              Keys and message history stay on this computer, sealed with a key the system keyring keeps for your user
              account. That does not protect them from other programs running as you.
            </p>
          )}
          <Facts>
            {session.keys === 'override' && session.me == null && (
              <Fact term="Wallet">
                {session.wallet != null ? <span className="mono">{session.wallet}</span> : <span className="warn">Not loaded</span>}
              </Fact>
            )}
            <Fact term="Ledger">{networkLabel(session.network)}</Fact>
            <Fact term="Profile">{session.profileName}</Fact>
          </Facts>
          {session.walletError != null && <Alert>{session.walletError}</Alert>}
        </>
      ) : (
        <>
          <p>
            This window has no profile in the folder &ldquo;{session.profileName}&rdquo;. A test profile is a throwaway
            address and a device key kept on this computer. The address never had a usable private key, so it cannot
            sign anything or move money.
          </p>
          <p>Messages travel through a file on this computer that stands in for Solana.</p>
        </>
      )}
      <StepList steps={steps} current={index} busy={busy} failed={failed} note={note} />
      {failed && (
        <Alert className="setup-error">
          <p>{error}</p>
          {refusal && refusal.code !== 'arriving' && (
            <p>Devnet SOL can be sent to the fee payer below from any devnet faucet. Then press Retry.</p>
          )}
          {refusal && (
            <Facts>
              {refusal.signature != null && (
                <Fact term="Transfer">
                  <CopyButton text={refusal.signature} label="Copy the transfer's signature">
                    <span className="mono">{shortAddress(refusal.signature)}</span>
                    <Icon name="copy" />
                  </CopyButton>
                </Fact>
              )}
              <Fact term="Fee payer">
                <CopyButton text={refusal.address} label="Copy the fee payer's address">
                  <span className="mono">{refusal.address}</span>
                  <Icon name="copy" />
                </CopyButton>
              </Fact>
            </Facts>
          )}
        </Alert>
      )}
    </Panel>
  );
}

export function StartOverPanel({ session, desk }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const oldBuild = session.openProblem === 'old_build';
  const press = async () => {
    setBusy(true);
    setError(null);
    try {
      desk.setSession(await commands.startOver());
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(false);
  };
  return (
    <Panel
      title={oldBuild ? 'This profile is from an earlier build' : 'This profile cannot be opened'}
      actions={
        <Button primary busy={busy} disabled={busy} onClick={press}>
          {busy ? 'Working' : 'Start a new profile'}
        </Button>
      }
    >
      <Alert>{session.openError}</Alert>
      <p>
        {oldBuild
          ? 'This version cannot open it. Nothing in it was changed.'
          : 'The system keyring kept that key for your user account. It is gone if the entry was removed from the system keyring, or if this folder came from another account or computer. The app cannot get it back.'}
      </p>
      <p>
        {oldBuild
          ? 'A new profile makes new keys and a new devnet address. Chats in the old profile stay behind.'
          : 'A new profile makes new keys and a new devnet address. Chats in the old profile stay unreadable.'}{' '}
        The old folder is kept beside the new one under a new name, and nothing is deleted.
      </p>
      {error !== null && <Alert>{error}</Alert>}
    </Panel>
  );
}
