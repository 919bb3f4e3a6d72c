import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import { FALLBACK_LOCALE, locales } from '@vosk/zarn-tessel-unified-client-localization';

// Keys are "UI.ButtonTexts.BACK": the locale file's groups joined by dots. A key missing in the
// chosen locale falls back to English on its own.
export async function initTranslations(language) {
  const resources = Object.fromEntries(
    Object.entries(locales).map(([code, texts]) => [code, { translation: texts }]),
  );
  await i18next.use(initReactI18next).init({
    lng: language || FALLBACK_LOCALE,
    fallbackLng: FALLBACK_LOCALE,
    keySeparator: '.',
    interpolation: { escapeValue: false },
    resources,
    showSupportNotice: false,
  });
  return i18next;
}

// Switches the texts to `language` (none: the fallback); components using them render again.
export function switchLanguage(language) {
  return i18next.changeLanguage(language || FALLBACK_LOCALE);
}
