import { useEffect, useRef, useState } from 'react';
import { shortAddress } from './format.js';
import { useDesk } from './desk.js';
import { ChatList } from './ChatList.jsx';
import { MainPanel } from './MainPanel.jsx';
import { PeerSidePanel, ProfileSidePanel, StatusBar } from './Side.jsx';
import { BrandMark, Icon } from './ui.jsx';

function typingInto(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

export function App() {
  const desk = useDesk();
  const [composing, setComposing] = useState(false);
  const [search, setSearch] = useState('');
  const searchField = useRef(null);

  useEffect(() => {
    const onKey = (e) => {
      if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey) return;
      if (typingInto(document.activeElement)) return;
      e.preventDefault();
      searchField.current?.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const open = desk.selected === null ? null : ((desk.conversations ?? []).find((c) => c.id === desk.selected) ?? null);
  const choose = (id) => {
    setComposing(false);
    desk.select(id);
  };
  const compose = () => {
    desk.select(null);
    setComposing(true);
  };
  const me = desk.session?.me ?? null;
  const listing = desk.readyMe !== null && open === null && !composing;
  const shortPeer = open ? shortAddress(open.peer) : null;

  return (
    <div className={`app${listing ? ' listing' : ''}`}>
      <header className="topbar">
        <div className="brand">
          <BrandMark />
          <span>Tessary</span>
        </div>
        <div className="search">
          <label className="field search-field">
            <Icon name="search" />
            <input
              ref={searchField}
              type="search"
              placeholder="Search chats by address"
              aria-label="Search chats by address"
              value={search}
              disabled={desk.readyMe === null}
              onChange={(e) => setSearch(e.target.value)}
            />
            <kbd className="key-hint">/</kbd>
          </label>
        </div>
        <div className="me">
          <span className="preview-notice">
            <span className="ring warn-ring" aria-hidden="true" />
            Devnet preview. Unaudited.
          </span>
          {me && (
            <span className="you">
              You <span className="mono faint">{shortAddress(me.address)}</span>
            </span>
          )}
        </div>
      </header>
      <ChatList desk={desk} search={search} composing={composing} onCompose={compose} onChoose={choose} />
      <main className="centre" aria-label={open ? `Conversation with ${shortPeer}` : 'Conversation'}>
        <MainPanel
          desk={desk}
          open={open}
          composing={composing}
          onCompose={compose}
          onStarted={(id) => choose(id)}
          onCancel={() => setComposing(false)}
          onBack={() => choose(null)}
        />
      </main>
      <aside className="side" aria-label={open ? `About ${shortPeer}` : 'About this profile'}>
        {open ? <PeerSidePanel key={open.id} desk={desk} chat={open} /> : <ProfileSidePanel desk={desk} />}
      </aside>
      <StatusBar desk={desk} open={open} />
    </div>
  );
}
