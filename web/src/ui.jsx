import { useEffect, useRef, useState } from 'react';
import { HugeiconsIcon } from '@hugeicons/react';
import {
  ArrowLeft01Icon,
  Copy01Icon,
  LaptopIcon,
  PencilEdit02Icon,
  Search01Icon,
  UserIcon,
  ViewIcon,
  Wallet01Icon,
} from '@hugeicons/core-free-icons';

const ICONS = {
  back: ArrowLeft01Icon,
  copy: Copy01Icon,
  device: LaptopIcon,
  pencil: PencilEdit02Icon,
  search: Search01Icon,
  person: UserIcon,
  eye: ViewIcon,
  wallet: Wallet01Icon,
};

export function Icon({ name, size = 16 }) {
  return (
    <HugeiconsIcon
      icon={ICONS[name]}
      size={size}
      strokeWidth={1.5}
      color="currentColor"
      className="icon"
      aria-hidden="true"
    />
  );
}

export function BrandMark() {
  return (
    <svg className="brand-mark" width="20" height="20" viewBox="0 0 24 24" aria-hidden="true">
      <path
        fill="currentColor"
        d="M12 2.5c5.52 0 10 3.92 10 8.75S17.52 20 12 20c-1.1 0-2.16-.15-3.15-.44L3.2 21.8a.6.6 0 0 1-.8-.74l1.3-4.1C2.62 15.45 2 13.42 2 11.25 2 6.42 6.48 2.5 12 2.5Z"
      />
    </svg>
  );
}

export function WarnTriangle() {
  return (
    <svg className="mark warn-mark" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M6 1.2 11 10.4H1Z" fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinejoin="round" />
    </svg>
  );
}

export const stateLabels = {
  queued: 'Queued',
  sent: 'Sent',
  finalized: 'Finalized',
  unsent: 'Not sent',
  not_read: 'Not read',
  unverified: 'Unverified device',
  received: 'Received',
};

function markShape(word) {
  switch (word) {
    case 'queued':
      return <circle cx="6" cy="6" r="4.4" fill="none" stroke="currentColor" strokeWidth="1.2" />;
    case 'sent':
      return (
        <>
          <circle cx="6" cy="6" r="4.4" fill="none" stroke="currentColor" strokeWidth="1.2" />
          <circle cx="6" cy="6" r="1.6" fill="currentColor" />
        </>
      );
    case 'finalized':
      return <circle cx="6" cy="6" r="5" fill="currentColor" />;
    case 'received':
      return <path d="M2 6.4 4.8 9 10 3.2" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" />;
    default:
      return <path d="M6 1.2 11 10.4H1Z" fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinejoin="round" />;
  }
}

export function StateMark({ word, label = true }) {
  const text = stateLabels[word] ?? word;
  return (
    <span className={`state-mark state-${word}`} data-state={word}>
      <svg className="mark" width="12" height="12" viewBox="0 0 12 12" aria-hidden={label ? 'true' : undefined} role={label ? undefined : 'img'} aria-label={label ? undefined : text}>
        {markShape(word)}
      </svg>
      {label && <span className="state-label">{text}</span>}
    </span>
  );
}

export function Avatar({ stranger, size = 32 }) {
  return (
    <span className={`avatar${stranger ? ' stranger' : ''}`} style={{ width: size, height: size }} aria-hidden="true">
      <Icon name="wallet" size={size === 40 ? 20 : 16} />
    </span>
  );
}

export function Button({ primary, busy, children, className = '', ...rest }) {
  return (
    <button
      type="button"
      className={`btn${primary ? ' primary' : ''}${busy ? ' busy' : ''} ${className}`.trim()}
      aria-busy={busy ? 'true' : undefined}
      {...rest}
    >
      {busy && <span className="spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}

export function Panel({ title, busy, actions, children }) {
  return (
    <section className="panel" aria-busy={busy ? 'true' : undefined} aria-labelledby="panel-title">
      <h1 id="panel-title">{title}</h1>
      {children}
      {actions && <div className="actions">{actions}</div>}
    </section>
  );
}

export function Alert({ children, className = '' }) {
  return (
    <div role="alert" className={`alert ${className}`.trim()}>
      {children}
    </div>
  );
}

export function CopyButton({ text, label, children, className = '' }) {
  const [result, setResult] = useState(null);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const press = () => {
    const done = (word) => {
      setResult(word);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setResult(null), 1600);
    };
    let writing;
    try {
      writing = navigator.clipboard.writeText(text);
    } catch (err) {
      writing = Promise.reject(err);
    }
    writing.then(
      () => done('Copied'),
      () => done('Copy failed'),
    );
  };
  return (
    <button type="button" className={`copy-btn ${className}`.trim()} aria-label={label} onClick={press}>
      {result ? <span role="status">{result}</span> : children}
    </button>
  );
}

export function Facts({ children }) {
  return <dl className="facts">{children}</dl>;
}

export function Fact({ term, children, busy }) {
  return (
    <div className="fact">
      <dt>{term}</dt>
      <dd aria-busy={busy ? 'true' : undefined}>{children}</dd>
    </div>
  );
}
