// The desktop pages' small UI kit: alert, button with a busy state, link, status indicator and a
// table with a header action, an empty slot, a screen-reader summary and keyboard row navigation.
import { useId, useRef, useState } from 'react';

// The body class that switches the kit's look on (set once at page start).
export const VISUAL_REFRESH_CLASS = 'zarnui-visual-refresh';

function classes(...names) {
  return names.filter(Boolean).join(' ');
}

export function Spinner() {
  return <span className="zk-spinner" aria-hidden="true" />;
}

const ICON_PATHS = {
  success: 'M4.5 8.5l2.5 2.5 5-6',
  error: 'M5 5l6 6M11 5l-6 6',
  warning: 'M8 4v5M8 11.5v.5',
  info: 'M8 7v5M8 4.5v.5',
};

// A round icon for a kind of status; `kind` is success, error, warning or info.
export function StatusIcon({ kind }) {
  return (
    <svg className={classes('zk-icon', `zk-icon--${kind}`)} viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="8" cy="8" r="7.25" />
      <path d={ICON_PATHS[kind] ?? ICON_PATHS.info} />
    </svg>
  );
}

export function ScreenReaderOnly({ children, ...rest }) {
  return (
    <span className="zk-visually-hidden" {...rest}>
      {children}
    </span>
  );
}

// `kind`: success, warning, info or error.
export function Alert({ kind = 'info', heading, children, className }) {
  return (
    <div
      className={classes('zk-alert', `zk-alert--${kind}`, className)}
      role={kind === 'error' ? 'alert' : 'status'}
    >
      <StatusIcon kind={kind} />
      <div className="zk-alert__body">
        {heading ? <div className="zk-alert__heading">{heading}</div> : null}
        {children ? <div className="zk-alert__content">{children}</div> : null}
      </div>
    </div>
  );
}

// A busy button shows a spinner and takes no clicks until it is released.
export function Button({
  variant = 'normal',
  busy = false,
  disabled = false,
  onClick,
  children,
  className,
  ...rest
}) {
  return (
    <button
      type="button"
      className={classes(
        'zk-button',
        `zk-button--${variant}`,
        busy && 'zk-button--busy',
        className,
      )}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      onClick={onClick}
      {...rest}
    >
      {busy ? <Spinner /> : null}
      {children}
    </button>
  );
}

// An action in a table's header.
export function HeaderAction(props) {
  return <Button variant="normal" {...props} className="zk-header-action" />;
}

// With `onClick` an action that looks like a link (busy like a button); with `href` a real link,
// opened in a new window when `external`.
export function Link({
  href,
  external = false,
  onClick,
  busy = false,
  disabled = false,
  children,
}) {
  if (onClick) {
    return (
      <button
        type="button"
        className={classes('zk-link', busy && 'zk-link--busy')}
        disabled={disabled || busy}
        aria-busy={busy || undefined}
        onClick={onClick}
      >
        {children}
        {busy ? <Spinner /> : null}
      </button>
    );
  }
  return (
    <a
      className={classes('zk-link', external && 'zk-link--external')}
      href={href}
      target={external ? '_blank' : undefined}
      rel={external ? 'noopener noreferrer' : undefined}
    >
      {children}
    </a>
  );
}

// `type`: success, error, warning, info or loading.
export function StatusIndicator({ type, children }) {
  return (
    <span className={classes('zk-status', `zk-status--${type}`)}>
      {type === 'loading' ? <Spinner /> : <StatusIcon kind={type} />}
      <span className="zk-status__text">{children}</span>
    </span>
  );
}

const NAVIGATION_KEYS = ['ArrowDown', 'ArrowUp', 'Home', 'End'];

// Rows are reached with Tab (one stop for the table) and moved between with the arrow keys,
// Home and End. `summary(first, last, total)` is read to screen readers.
export function Table({
  header,
  actions,
  columns,
  items,
  rowKey = (_, index) => index,
  loading = false,
  loadingText,
  empty,
  summary,
  striped = false,
  compact = false,
}) {
  const summaryId = useId();
  const rows = useRef([]);
  const [active, setActive] = useState(0);
  const total = items.length;
  const current = Math.min(active, Math.max(total - 1, 0));

  function onKeyDown(event, index) {
    if (!NAVIGATION_KEYS.includes(event.key)) return;
    event.preventDefault();
    const next = {
      ArrowDown: Math.min(index + 1, total - 1),
      ArrowUp: Math.max(index - 1, 0),
      Home: 0,
      End: total - 1,
    }[event.key];
    setActive(next);
    rows.current[next]?.focus();
  }

  let body;
  if (loading) {
    body = (
      <tr className="zk-table__slot">
        <td colSpan={columns.length}>
          <StatusIndicator type="loading">{loadingText}</StatusIndicator>
        </td>
      </tr>
    );
  } else if (total === 0) {
    body = (
      <tr className="zk-table__slot">
        <td colSpan={columns.length}>{empty}</td>
      </tr>
    );
  } else {
    body = items.map((item, index) => (
      <tr
        key={rowKey(item, index)}
        ref={(row) => {
          rows.current[index] = row;
        }}
        tabIndex={index === current ? 0 : -1}
        onFocus={() => setActive(index)}
        onKeyDown={(event) => onKeyDown(event, index)}
      >
        {columns.map((column) => (
          <td key={column.id}>{column.cell(item)}</td>
        ))}
      </tr>
    ));
  }

  return (
    <section className="zk-table">
      <div className="zk-table__header">
        <h2 className="zk-table__title">{header}</h2>
        {actions ? <div className="zk-table__actions">{actions}</div> : null}
      </div>
      <table
        className={classes(striped && 'zk-table--striped', compact && 'zk-table--compact')}
        aria-describedby={summary ? summaryId : undefined}
      >
        <thead>
          <tr>
            {columns.map((column) => (
              <th key={column.id} scope="col">
                {column.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>{body}</tbody>
      </table>
      {summary ? (
        <ScreenReaderOnly id={summaryId} aria-live="polite">
          {summary(total === 0 ? 0 : 1, total, total)}
        </ScreenReaderOnly>
      ) : null}
    </section>
  );
}
