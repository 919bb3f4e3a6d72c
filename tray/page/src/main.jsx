import { listen, systemLocale } from '@wendmere/page-kit/bridge';
import { initTranslations } from '@wendmere/page-kit/i18n';
import { VISUAL_REFRESH_CLASS } from '@wendmere/page-kit/kit';
import '@wendmere/page-kit/kit.css';
import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import './styles.css';

const CONSOLE_BY_LEVEL = {
  1: console.trace,
  2: console.debug,
  3: console.info,
  4: console.warn,
  5: console.error,
};

// Colour escape sequences of the back end's log lines.
const COLOURS = /\x1b\[[0-9;]*m/g;

async function start() {
  await initTranslations(await systemLocale());
  // The back end's log lines, should it ever send them, land in the web view's console.
  listen('log://log', ({ payload }) => {
    const write = CONSOLE_BY_LEVEL[payload?.level] ?? console.log;
    write.call(console, String(payload?.message ?? '').replace(COLOURS, ''));
  }).catch(() => {});
  createRoot(document.getElementById('root')).render(<App />);
  document.body.classList.add(VISUAL_REFRESH_CLASS);
}

start();
