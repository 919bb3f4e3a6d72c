// The locale files by the system's five-character locale code. The tray back end reads the same
// files from dist/locales by these names; the pages compile them in.
import en from './dist/locales/en.json';
import id from './dist/locales/id.json';
import zhCN from './dist/locales/zh_CN.json';
import zhTW from './dist/locales/zh_TW.json';
import enUK from './dist/locales/en_UK.json';
import fr from './dist/locales/fr.json';
import de from './dist/locales/de.json';
import it from './dist/locales/it.json';
import ja from './dist/locales/ja.json';
import ko from './dist/locales/ko.json';
import ptBR from './dist/locales/pt_BR.json';
import es from './dist/locales/es.json';
import th from './dist/locales/th.json';
import tr from './dist/locales/tr.json';
import ru from './dist/locales/ru.json';
import vi from './dist/locales/vi.json';

export const FALLBACK_LOCALE = 'en-US';

export const locales = {
  'en-US': en,
  'id-ID': id,
  'zh-CN': zhCN,
  'zh-TW': zhTW,
  'en-UK': enUK,
  'fr-FR': fr,
  'de-DE': de,
  'it-IT': it,
  'ja-JP': ja,
  'ko-KR': ko,
  'pt-BR': ptBR,
  'es-XL': es,
  'th-TH': th,
  'tr-TR': tr,
  'ru-RU': ru,
  'vi-VN': vi,
};
