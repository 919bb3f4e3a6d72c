import { Alert, Link } from '@wendmere/page-kit/kit';
import { useTranslation } from 'react-i18next';
import logo from '../assets/zarn_logo.svg';
import { OVERALL_STATUS } from '../constants.js';
import { logError, sendArchiveGenerateInitiate } from '../shell.js';
import { useShellStatus } from '../ShellStatusContext.jsx';

export const STATUS_TITLES = {
  [OVERALL_STATUS.NOT_CONNECTED]: 'UI.ConnectionStatusTexts.NOT_CONNECTED_TITLE',
  [OVERALL_STATUS.CONNECTED]: 'UI.ConnectionStatusTexts.CONNECTED_TITLE',
  [OVERALL_STATUS.LIMITED_CONNECTIVITY]: 'UI.ConnectionStatusTexts.LIMITED_CONNECTIVITY_TITLE',
  [OVERALL_STATUS.CONNECTING]: 'UI.ConnectionStatusTexts.CONNECTING_TITLE',
};

export function Screen({ name, children }) {
  return (
    <div className={`screen screen--${name}`}>
      <header className="screen__header">
        <img className="screen__logo" src={logo} alt="Zarn Logo" />
      </header>
      <main className="screen__content">{children}</main>
    </div>
  );
}

// "Status: Not connected" over `children`, as an error.
export function NotConnectedAlert({ children }) {
  const { t } = useTranslation();
  return (
    <Alert
      kind="error"
      heading={
        t('UI.ConnectionStatusTexts.STATUS') + t('UI.ConnectionStatusTexts.NOT_CONNECTED_TITLE')
      }
    >
      {children}
    </Alert>
  );
}

// What the status, details and sign-in screens show instead of their content while the shell
// is down.
export function ShellDownBox() {
  const { t } = useTranslation();
  return (
    <div className="shell-down">
      <NotConnectedAlert>{t('UI.ConnectionStatusTexts.SHELL_DOWN_DESCRIPTION')}</NotConnectedAlert>
    </div>
  );
}

// Starts a diagnostics report; busy until the back end says how the report went.
export function useArchiveAction() {
  const { archiveButtonLoading, setArchiveButtonLoading } = useShellStatus();
  const start = () => {
    setArchiveButtonLoading(true);
    sendArchiveGenerateInitiate().catch((e) => logError(e));
  };
  return [archiveButtonLoading, start];
}

// "If issue persists, create diagnostics report and contact your IT administrator."
export function DiagnosticsLine() {
  const { t } = useTranslation();
  const [busy, start] = useArchiveAction();
  return (
    <p className="diagnostics-line">
      {t('UI.ConnectionStatusTexts.PERSISTENT_ISSUE_WITH_DIAGNOSTIC_TEXT_BEFORE')}
      <Link onClick={start} busy={busy}>
        {t('UI.ButtonTexts.CREATE_DIAGNOSTICS_REPORT').toLowerCase()}
      </Link>
      {t('UI.ConnectionStatusTexts.PERSISTENT_ISSUE_WITH_DIAGNOSTIC_TEXT_AFTER')}
    </p>
  );
}
