import { clockTime, shortAddress } from './format.js';
import { chatSummary } from './summary.js';
import { Alert, Avatar, Button, Icon, StateMark, WarnTriangle } from './ui.jsx';

export function ChatList({ desk, search, composing, onCompose, onChoose }) {
  const query = search.trim().toLowerCase();
  const all = desk.conversations ?? [];
  const shown = query === '' ? all : all.filter((c) => c.peer.toLowerCase().includes(query));
  const requests = shown.filter((c) => c.state === 'request');
  const chats = shown.filter((c) => c.state === 'active');
  const ready = desk.readyMe !== null;
  return (
    <nav className="list" aria-label="Conversations">
      <div className="list-head">
        <h2>Chats</h2>
        <div className="list-buttons">
          <button
            type="button"
            className="icon-btn"
            aria-label="Your address and this device"
            aria-pressed={desk.selected === null && !composing}
            disabled={!ready}
            onClick={() => onChoose(null)}
          >
            <Icon name="person" size={20} />
          </button>
          <button
            type="button"
            className="icon-btn"
            aria-label="New chat by address"
            aria-pressed={composing}
            disabled={!ready}
            onClick={onCompose}
          >
            <Icon name="pencil" size={20} />
          </button>
        </div>
      </div>
      {requests.length > 0 && (
        <section className="requests" aria-labelledby="requests-title">
          <h3 id="requests-title" className="requests-title">
            <span>Message requests</span>
            <span className="count">{requests.length}</span>
          </h3>
          <ul className="rows">
            {requests.map((c) => (
              <ChatRow key={c.id} chat={c} list={all} selected={desk.selected === c.id} onChoose={onChoose} />
            ))}
          </ul>
        </section>
      )}
      <ChatListBody desk={desk} chats={chats} searching={query !== ''} onChoose={onChoose} />
    </nav>
  );
}

function ChatListBody({ desk, chats, searching, onChoose }) {
  if (!desk.session?.me) return <p className="list-note">No profile open.</p>;
  if (desk.readyMe === null) return <p className="list-note">Chats open once the first run is done.</p>;
  if (desk.listError !== null) {
    return (
      <Alert className="list-note list-error">
        <p>The chats could not be read: {desk.listError}</p>
        <Button onClick={() => desk.refresh()}>Try again</Button>
      </Alert>
    );
  }
  if (desk.conversations === null) {
    return (
      <p className="list-note" aria-busy="true">
        Reading chats.
      </p>
    );
  }
  if (chats.length === 0) {
    return (
      <p className="list-note">
        {searching ? 'No chat matches that address.' : 'No chats yet. Start one by address with the pencil above.'}
      </p>
    );
  }
  return (
    <ul className="rows">
      {chats.map((c) => (
        <ChatRow key={c.id} chat={c} list={desk.conversations} selected={desk.selected === c.id} onChoose={onChoose} />
      ))}
    </ul>
  );
}

function ChatRow({ chat, list, selected, onChoose }) {
  const { text, trouble, stranger, ended } = chatSummary(chat, list);
  const last = chat.last ?? null;
  const live = chat.state === 'active' && !ended;
  const tone = trouble ? 'warn' : stranger ? 'faint' : 'secondary';
  return (
    <li>
      <button
        type="button"
        className={`row${selected ? ' selected' : ''}${ended ? ' ended' : ''}`}
        aria-current={selected ? 'true' : undefined}
        data-id={chat.id}
        onClick={() => onChoose(chat.id)}
      >
        <Avatar stranger={stranger} />
        <span className="row-text">
          <span className="row-top">
            <span className="row-peer mono">{shortAddress(chat.peer)}</span>
            {last && last.time != null && <span className="row-time">{clockTime(last.time)}</span>}
          </span>
          <span className={`row-summary ${tone}`}>
            {trouble ? <WarnTriangle /> : live && last && last.outgoing ? <StateMark word={last.state} label={false} /> : null}
            <bdi className="summary-text">{text}</bdi>
          </span>
        </span>
      </button>
    </li>
  );
}
