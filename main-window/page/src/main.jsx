import { systemLocale } from '@wendmere/page-kit/bridge';
import { initTranslations } from '@wendmere/page-kit/i18n';
import { VISUAL_REFRESH_CLASS } from '@wendmere/page-kit/kit';
import '@wendmere/page-kit/kit.css';
import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import './styles.css';

async function start() {
  await initTranslations(await systemLocale());
  createRoot(document.getElementById('root')).render(<App />);
  document.body.classList.add(VISUAL_REFRESH_CLASS);
}

start();
