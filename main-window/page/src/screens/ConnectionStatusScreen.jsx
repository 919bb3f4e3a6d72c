import { Link } from '@wendmere/page-kit/kit';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import check from '../assets/check.svg';
import planet from '../assets/planet.svg';
import { ERRORS, OVERALL_STATUS, ROUTES, TIMEOUTS } from '../constants.js';
import { logError, logInfo, sendDisconnectRequest } from '../shell.js';
import { overallOf, useShellStatus } from '../ShellStatusContext.jsx';
import { DiagnosticsLine, Screen, ShellDownBox, STATUS_TITLES } from './common.jsx';

const STATUS_CLASSES = {
  [OVERALL_STATUS.CONNECTED]: 'status connected center-text',
  [OVERALL_STATUS.LIMITED_CONNECTIVITY]: 'status connected-with-issues center-text',
  [OVERALL_STATUS.NOT_CONNECTED]: 'status not-connected center-text',
  [OVERALL_STATUS.CONNECTING]: 'status connecting center-text',
};

const DESCRIPTIONS = {
  [OVERALL_STATUS.CONNECTED]: 'UI.ConnectionStatusTexts.CONNECTED_DESCRIPTION',
  [OVERALL_STATUS.LIMITED_CONNECTIVITY]:
    'UI.ConnectionStatusTexts.LIMITED_CONNECTIVITY_DESCRIPTION',
  [OVERALL_STATUS.NOT_CONNECTED]: 'UI.ConnectionStatusTexts.NOT_CONNECTED_DESCRIPTION',
};

// One app-loading timer per showing of the screen: started the first time the status is not
// Connected; any later change of the status, or leaving the screen, cancels it. It acts on the
// status and initialConnecting as they were when it started.
function useAppLoadingTimeout(overall) {
  const { initialConnecting, setError, setOverallConnectionStatus } = useShellStatus();
  const latest = useRef(null);
  latest.current = { initialConnecting, setError, setOverallConnectionStatus };
  const started = useRef(false);
  const timer = useRef(null);

  useEffect(() => {
    if (started.current) {
      clearTimeout(timer.current);
      timer.current = null;
      return;
    }
    if (overall === OVERALL_STATUS.CONNECTED) return;
    started.current = true;
    const atStart = { overall, initialConnecting: latest.current.initialConnecting };
    timer.current = setTimeout(() => {
      timer.current = null;
      logInfo('Performing app loading time out steps');
      if (atStart.overall !== OVERALL_STATUS.CONNECTING) return;
      if (atStart.initialConnecting) {
        latest.current.setError(ERRORS.SHELL_DOWN);
      } else {
        latest.current.setOverallConnectionStatus(OVERALL_STATUS.NOT_CONNECTED);
      }
    }, TIMEOUTS.APP_LOADING);
  }, [overall]);

  useEffect(() => () => clearTimeout(timer.current), []);
}

export default function ConnectionStatusScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { oztaConnectionStatus, error } = useShellStatus();
  const overall = overallOf(oztaConnectionStatus);
  useAppLoadingTimeout(overall);

  if (error === ERRORS.SHELL_DOWN) {
    return (
      <Screen name="connection-status">
        <ShellDownBox />
      </Screen>
    );
  }

  const signOut = () => {
    logInfo('User clicked on Signout Button');
    sendDisconnectRequest().catch((e) => logError(e));
  };
  const showDetails = () => {
    logInfo('User clicked Show Connection Details Button');
    navigate(ROUTES.CONNECTION_DETAILS);
  };
  const description = DESCRIPTIONS[overall];

  return (
    <Screen name="connection-status">
      <div className={STATUS_CLASSES[overall]}>
        <div className="status__picture" aria-hidden="true">
          <img className="status__planet" src={planet} alt="" />
          <img className="status__check" src={check} alt="" />
          <span className="status__badge" />
          <span className="status__ring" />
        </div>
        <h1 className="status__title">
          {t('UI.ConnectionStatusTexts.STATUS')}
          {t(STATUS_TITLES[overall])}
        </h1>
        {description ? <p className="status__description">{t(description)}</p> : null}
        {overall === OVERALL_STATUS.NOT_CONNECTED ? <DiagnosticsLine /> : null}
        {overall === OVERALL_STATUS.LIMITED_CONNECTIVITY ? (
          <p>{t('UI.ConnectionStatusTexts.PERSISTENT_ISSUE_TEXT')}</p>
        ) : null}
        <div className="status__links">
          {overall !== OVERALL_STATUS.CONNECTING ? (
            <Link onClick={signOut}>{t('UI.ButtonTexts.SIGN_OUT')}</Link>
          ) : null}
          {overall === OVERALL_STATUS.NOT_CONNECTED ||
          overall === OVERALL_STATUS.LIMITED_CONNECTIVITY ? (
            <Link onClick={showDetails}>{t('UI.ButtonTexts.SHOW_CONNECTION_DETAILS')}</Link>
          ) : null}
        </div>
      </div>
    </Screen>
  );
}
