import { systemLocale } from '@wendmere/page-kit/bridge';
import { initTranslations, switchLanguage } from '@wendmere/page-kit/i18n';
import { VISUAL_REFRESH_CLASS } from '@wendmere/page-kit/kit';
import '@wendmere/page-kit/kit.css';
import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import './styles.css';

function start() {
  // The first screen does not wait for the shell's locale answer: it renders in the default
  // texts (set up at once, the locale files being built in) and switches when the answer comes.
  initTranslations(null);
  createRoot(document.getElementById('root')).render(<App />);
  document.body.classList.add(VISUAL_REFRESH_CLASS);
  systemLocale().then(switchLanguage);
}

start();
