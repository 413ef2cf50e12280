import { useEffect, useRef, useState } from 'react';
import { commands, errorText } from './bridge.js';
import { clockTime, dayLabel, shortAddress } from './format.js';
import { relatedChats } from './summary.js';
import { Alert, Avatar, Button, CopyButton, Icon, Panel, StateMark, WarnTriangle } from './ui.jsx';

export const unverifiedNote =
  "This request did not come from a device in that wallet's identity record. Someone else may be using this address's name.";

function displayState(m) {
  return !m.outgoing && !m.verified ? 'unverified' : m.state;
}

export function ThreadPanel({ desk, chat, onBack, onStarted }) {
  const related = relatedChats(desk.conversations, chat);
  const p = shortAddress(chat.peer);
  const request = chat.state === 'request';
  const live = chat.state === 'active' && !chat.retired;
  // The other person never received an undelivered chat's invitation, so nothing written there can reach them.
  const undelivered = live && chat.undelivered;
  // A failed start from this thread may set its chat aside, so the stuck notice that ran it gives way
  // to the ended one: the error belongs to the thread, not to either notice.
  const restart = useRestart(desk, chat.peer, onStarted);
  return (
    <section className="thread" aria-labelledby="thread-title">
      <header className="thread-head">
        <button type="button" className="icon-btn back-btn" aria-label="Back to chats" onClick={onBack}>
          <Icon name="back" size={20} />
        </button>
        <Avatar stranger={request || !chat.peerVerified} size={40} />
        <h1 id="thread-title" className="mono-title">
          {p}
        </h1>
        <CopyButton text={chat.peer} label={`Copy ${p}'s address`}>
          <span className="mono">Copy</span>
          <Icon name="copy" />
        </CopyButton>
        {!chat.peerVerified && !chat.retired && (
          <span className="head-warn warn">
            <WarnTriangle />
            Unverified device
          </span>
        )}
        <Button className="sync-btn" busy={desk.syncing} disabled={desk.syncing} onClick={() => desk.syncNow()}>
          {desk.syncing ? 'Syncing' : 'Sync'}
        </Button>
      </header>
      <div className="log-area">
        <MessageLog desk={desk} chat={chat} />
      </div>
      <div className="thread-foot">
        {live && chat.unsent && !undelivered && <UnsentNotice desk={desk} chat={chat} />}
        {live && chat.stuck && <StuckNotice restart={restart} />}
        {live && chat.renewedBy != null && <RenewedNotice chat={chat} request={related.request} onStarted={onStarted} />}
        {request ? (
          <RequestActions desk={desk} request={chat} older={related.older} onDeclined={onBack} />
        ) : chat.retired ? (
          <EndedNotice desk={desk} chat={chat} current={related.current} onStarted={onStarted} restart={restart} />
        ) : (
          !undelivered && <Composer desk={desk} chat={chat} />
        )}
      </div>
    </section>
  );
}

function waitingNoteApplies(c) {
  return c.state === 'active' && c.startedHere && !c.retired && !c.inviting && !c.answered && !c.undelivered;
}

function MessageLog({ desk, chat }) {
  const p = shortAddress(chat.peer);
  const bottom = useRef(null);
  const count = desk.messages?.length ?? 0;
  useEffect(() => {
    bottom.current?.scrollIntoView?.({ block: 'end' });
  }, [count]);
  if (desk.messagesError !== null) {
    return (
      <Alert className="log-note">
        <p>This chat could not be read: {desk.messagesError}</p>
        <Button onClick={() => desk.refresh()}>Try again</Button>
      </Alert>
    );
  }
  if (desk.messages === null) {
    return (
      <p className="log-note" aria-busy="true">
        Reading messages.
      </p>
    );
  }
  const undelivered =
    chat.state === 'active' && chat.undelivered
      ? `Your invitation was not delivered, so ${p} never saw this chat and nothing written here reached them.`
      : null;
  const waitingNote = waitingNoteApplies(chat)
    ? `No answer yet. ${p} sees the request within a minute or two and can accept it. A decline is not announced, so this stays until they accept.`
    : null;
  if (desk.messages.length === 0) {
    let text;
    if (undelivered) text = undelivered;
    else if (chat.inviting) text = 'No messages yet. The invitation posts on the next sync.';
    else if (chat.state === 'request') text = 'Messages from this sender are read once you accept.';
    else if (waitingNote) text = `${waitingNote} You can write the first message now.`;
    else text = 'No messages yet. Write the first one below.';
    return <p className="log-note">{text}</p>;
  }
  const items = [];
  let lastDay = null;
  const now = new Date();
  for (const m of desk.messages) {
    if (m.time != null) {
      const day = dayLabel(m.time, now);
      if (day !== lastDay) {
        items.push(
          <li key={`day-${m.id}`} className="day-sep">
            {day}
          </li>,
        );
        lastDay = day;
      }
    }
    items.push(<MessageLine key={m.id} m={m} peer={chat.peer} me={desk.session?.me?.address ?? null} />);
  }
  return (
    <>
      <ol className="log" aria-label="Messages">
        {items}
      </ol>
      {undelivered && <p className="log-note">{undelivered}</p>}
      {waitingNote && <p className="log-note waiting-note">{waitingNote}</p>}
      <div ref={bottom} />
    </>
  );
}

function MessageLine({ m, peer, me }) {
  const p = shortAddress(peer);
  const time = <span className="m-time">{m.time != null ? clockTime(m.time) : ''}</span>;
  if (m.closure) {
    let note;
    if (m.outgoing) note = 'You set an earlier conversation aside. This one replaces it.';
    else if (m.closedHere) note = `${p} closed this conversation.`;
    else if (m.closed > 0) note = `${p} closed an earlier conversation and continues here.`;
    else if (m.verified) note = 'A closure notice arrived here and was not confirmed. Nothing was closed.';
    else note = 'A closure notice arrived here from an unverified device. Nothing was closed.';
    return (
      <li className="line note-line" data-id={m.id}>
        {time}
        <span className="m-sender" />
        <span className="m-text m-note">{note}</span>
        <span className="m-state">{!m.outgoing && !m.verified && <StateMark word="unverified" />}</span>
      </li>
    );
  }
  let sender;
  if (m.outgoing) sender = 'You';
  else if (me !== null && m.sender === me) sender = 'You, other device';
  else sender = p;
  return (
    <li className="line" data-id={m.id}>
      {time}
      <span className={`m-sender${m.outgoing ? ' own' : ''}`}>{sender}</span>
      <bdi className="m-text">{m.text}</bdi>
      <span className="m-state">
        <StateMark word={displayState(m)} />
      </span>
    </li>
  );
}

function Composer({ desk, chat }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const submit = async (e) => {
    e.preventDefault();
    if (text.trim() === '' || busy) return;
    setBusy(true);
    setError(null);
    try {
      await commands.send(chat.id, text);
      setText('');
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(false);
    await desk.refresh();
  };
  const label = `Message ${shortAddress(chat.peer)}`;
  return (
    <form className="composer" onSubmit={submit}>
      <div className="composer-row">
        <input
          className="field"
          type="text"
          value={text}
          placeholder={label}
          aria-label={label}
          autoComplete="off"
          disabled={busy}
          onChange={(e) => setText(e.target.value)}
        />
        <Button primary type="submit" busy={busy} disabled={busy || text.trim() === ''}>
          {busy ? 'Sending' : 'Send'}
        </Button>
      </div>
      {error !== null && <Alert>Not sent: {error}</Alert>}
    </form>
  );
}

export function RequestActions({ desk, request, older, onDeclined, onAccepted }) {
  const [pending, setPending] = useState(null);
  const [confirm, setConfirm] = useState(null);
  const [error, setError] = useState(null);
  const p = shortAddress(request.peer);
  let note;
  if (confirm === 'decline')
    note = `Decline ${p}'s request? It is deleted from this computer and cannot be accepted later. The sender is not told.`;
  else if (confirm === 'accept') note = `Accept anyway? ${unverifiedNote}`;
  else if (request.peerVerified && older)
    note = `${p} asked to start a new chat. You already have an older chat with this address, which may have stopped working on their side. Accept to reply here.`;
  else if (request.peerVerified) note = `${p} asked to start a chat. Accept to reply.`;
  else note = `${p} asked to start a chat. ${unverifiedNote}`;
  const warn = !request.peerVerified && confirm !== 'decline';
  const running = pending !== null;

  const accept = async () => {
    setPending('accept');
    setError(null);
    let ok = false;
    try {
      await commands.accept(request.id);
      setConfirm(null);
      ok = true;
    } catch (err) {
      setError(['Not accepted', errorText(err)]);
    }
    setPending(null);
    await desk.refresh();
    if (ok && onAccepted) onAccepted();
  };
  const decline = async () => {
    setPending('decline');
    setError(null);
    try {
      await commands.decline(request.id);
      setConfirm(null);
      onDeclined();
    } catch (err) {
      setError(['Not declined', errorText(err)]);
    }
    setPending(null);
    await desk.refresh();
  };

  return (
    <div className="request-block">
      <div className="request-row">
        <p className={`request-note${warn ? ' warn' : ''}`}>{note}</p>
        <div className="request-buttons">
          {confirm === null ? (
            <>
              <Button disabled={running} onClick={() => setConfirm('decline')}>
                Decline
              </Button>
              <Button
                primary
                busy={pending === 'accept'}
                disabled={running}
                onClick={() => (request.peerVerified ? accept() : setConfirm('accept'))}
              >
                {pending === 'accept' ? 'Accepting' : 'Accept'}
              </Button>
            </>
          ) : (
            <>
              <Button disabled={running} onClick={() => setConfirm(null)}>
                Keep
              </Button>
              {confirm === 'decline' ? (
                <Button primary busy={running} disabled={running} onClick={decline}>
                  {pending === 'decline' ? 'Declining' : 'Decline request'}
                </Button>
              ) : (
                <Button primary busy={running} disabled={running} onClick={accept}>
                  {pending === 'accept' ? 'Accepting' : 'Accept anyway'}
                </Button>
              )}
            </>
          )}
        </div>
      </div>
      {error !== null && (
        <Alert>
          {error[0]}: {error[1]}
        </Alert>
      )}
    </div>
  );
}

function useRestart(desk, peer, onStarted) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const restart = async () => {
    setBusy(true);
    setError(null);
    try {
      const id = await commands.start(peer);
      await desk.refresh();
      onStarted(id);
    } catch (err) {
      setError(errorText(err));
      // A failed start may still have set the old conversation aside and saved a new one.
      await desk.refresh();
    }
    setBusy(false);
  };
  return { busy, error, restart };
}

function UnsentNotice({ desk, chat }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const dismiss = async () => {
    setBusy(true);
    setError(null);
    try {
      await commands.dismissUnsent(chat.id);
      setBusy(false);
      await desk.refresh();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <div className="band" role="alert">
      <p className="band-text">
        A message you sent here after a key change could not be sealed again, so it was not sent. It is marked Not sent
        above; send it again.
      </p>
      <Button busy={busy} disabled={busy} onClick={dismiss}>
        {busy ? 'Dismissing' : 'Dismiss'}
      </Button>
      {error !== null && <p className="band-error">{error}</p>}
    </div>
  );
}

function StuckNotice({ restart: { busy, error, restart } }) {
  return (
    <div className="band" role="alert">
      <p className="band-text">The other side's key update could not be read. Start a new conversation to keep talking.</p>
      <Button busy={busy} disabled={busy} onClick={restart}>
        {busy ? 'Starting' : 'Start a new conversation'}
      </Button>
      {error !== null && <p className="band-error">{error}</p>}
    </div>
  );
}

function RenewedNotice({ chat, request, onStarted }) {
  const p = shortAddress(chat.peer);
  if (request) {
    return (
      <div className="band" role="status">
        <p className="band-text">
          {p} sent you a new chat request from the same device. This chat may have stopped working on their side, so
          messages sent here may not reach them. Accept the request to keep talking.
        </p>
        <Button onClick={() => onStarted(request.id)}>Open the request</Button>
      </div>
    );
  }
  return (
    <div className="band" role="status">
      <p className="band-text">
        {p} sent a new chat request from the same device.{' '}
        {chat.renewalDeclined ? 'It was declined here.' : 'It is no longer in your requests.'} This chat may have stopped
        working on their side, so messages sent here may not reach them.
      </p>
    </div>
  );
}

function EndedNotice({ desk, chat, current, onStarted, restart: { busy, error, restart } }) {
  const notRead = (desk.messages ?? []).some((m) => m.state === 'not_read');
  const note =
    (chat.closedByPeer
      ? 'The other side closed this conversation. Its messages stay here to read; nothing more is sent or received in it.'
      : 'This conversation ended. Its messages stay here to read; nothing more is sent or received in it.') +
    (notRead ? ' Not read: the other side says it stopped reading before those messages were sent.' : '');
  return (
    <div className="ended-block">
      <div className="request-row">
        <p className="request-note">{note}</p>
        {current ? (
          <Button onClick={() => onStarted(current.id)}>Open the new conversation</Button>
        ) : (
          <Button busy={busy} disabled={busy} onClick={restart}>
            {busy ? 'Starting' : 'Start a new conversation'}
          </Button>
        )}
      </div>
      {error !== null && <Alert>{error}</Alert>}
    </div>
  );
}

export function NewChatPanel({ desk, onStarted, onCancel }) {
  const [address, setAddress] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [shown, setShown] = useState(null);
  const input = useRef(null);
  useEffect(() => {
    input.current?.focus();
  }, []);
  const trimmed = address.trim();
  const submit = async (e) => {
    e.preventDefault();
    if (trimmed === '' || busy) return;
    const waiting = (desk.conversations ?? []).find((c) => c.state === 'request' && c.peer === trimmed);
    if (waiting && (shown === null || shown.id !== waiting.id)) {
      setShown(waiting);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const id = await commands.start(trimmed);
      await desk.refresh();
      onStarted(id);
    } catch (err) {
      setError(errorText(err));
      // A failed start may still have set the old conversation aside and saved a new one.
      await desk.refresh();
    }
    setBusy(false);
  };
  return (
    <Panel title="New chat">
      <p>Paste the wallet address of someone who has opened Tessary on this ledger and published their key packages.</p>
      <form className="new-chat" onSubmit={submit}>
        <input
          ref={input}
          className="field"
          type="text"
          value={address}
          placeholder="Wallet address"
          aria-label="Wallet address"
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          onChange={(e) => {
            setAddress(e.target.value);
            setShown(null);
          }}
        />
        {error !== null && <Alert>{error}</Alert>}
        {shown === null ? (
          <div className="actions">
            <Button primary type="submit" busy={busy} disabled={busy || trimmed === ''}>
              {busy ? 'Starting' : 'Start chat'}
            </Button>
            <Button disabled={busy} onClick={onCancel}>
              Cancel
            </Button>
          </div>
        ) : (
          <>
            <p>
              This address has sent you a request. Accept or decline it here first; a separate chat with the same
              address is a second choice below.
            </p>
            <RequestActions
              desk={desk}
              request={shown}
              older={null}
              onDeclined={() => setShown(null)}
              onAccepted={() => onStarted(shown.id)}
            />
            <div className="actions">
              <Button primary type="submit" busy={busy} disabled={busy}>
                {busy ? 'Starting' : 'Start a separate chat'}
              </Button>
              <Button disabled={busy} onClick={onCancel}>
                Cancel
              </Button>
            </div>
          </>
        )}
      </form>
    </Panel>
  );
}
