import { Alert, Button } from '@wendmere/page-kit/kit';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ERRORS, FALSE, STORAGE_KEYS, TIMEOUTS, TRUE } from '../constants.js';
import { logError, logInfo, sendLocalAuthRequest } from '../shell.js';
import { useShellStatus } from '../ShellStatusContext.jsx';
import { readFlag, writeFlag } from '../storage.js';
import { Screen, ShellDownBox } from './common.jsx';

const TEXTS = 'UI.Screens.BeginSignInScreenTexts.';

function errorBoxTexts(signInTimeout, sessionExpired, error) {
  if (signInTimeout === TRUE) return ['SIGN_IN_TIMEOUT', 'SIGN_IN_TIMEOUT_DESCRIPTION'];
  if (sessionExpired === TRUE) return ['SESSION_EXPIRED', 'SESSION_EXPIRED_DESCRIPTION'];
  if (error !== ERRORS.RESOLVED) {
    return [
      'SIGN_IN_ERROR',
      error === ERRORS.NO_LOCAL_CONFIG ? 'MISSING_CONFIG_DESCRIPTION' : 'MULTIPLE_IDP_DESCRIPTION',
    ];
  }
  return null;
}

export default function BeginSignInScreen() {
  const { t } = useTranslation();
  const { error, setError } = useShellStatus();
  // What the last showing left behind, read once when the screen is shown.
  const [sessionExpired, setSessionExpired] = useState(() =>
    readFlag(STORAGE_KEYS.SESSION_EXPIRED),
  );
  const [signInTimeout, setSignInTimeout] = useState(() => readFlag(STORAGE_KEYS.SIGN_IN_TIMEOUT));
  const [busy, setBusy] = useState(false);
  // The running attempt's number, 0 when none runs; each click starts a new one.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    writeFlag(STORAGE_KEYS.SIGN_IN_TIMEOUT, FALSE);
    writeFlag(STORAGE_KEYS.LOCAL_CONFIG_MODE, FALSE);
    writeFlag(STORAGE_KEYS.APP_LOADING_TIMEOUT, FALSE);
  }, []);

  // An error while an attempt runs ends it; the error box then tells why.
  useEffect(() => {
    if (attempt === 0 || error === ERRORS.RESOLVED) return;
    writeFlag(STORAGE_KEYS.SESSION_EXPIRED, FALSE);
    writeFlag(STORAGE_KEYS.SIGN_IN_TIMEOUT, FALSE);
    setSessionExpired(FALSE);
    setSignInTimeout(FALSE);
    setBusy(false);
    setAttempt(0);
  }, [attempt, error]);

  useEffect(() => {
    if (attempt === 0) return undefined;
    const timer = setTimeout(() => {
      console.log('Performing sign in time out steps');
      writeFlag(STORAGE_KEYS.SESSION_EXPIRED, FALSE);
      writeFlag(STORAGE_KEYS.SIGN_IN_TIMEOUT, TRUE);
      setSignInTimeout(TRUE);
      setBusy(false);
      setAttempt(0);
    }, TIMEOUTS.SIGN_IN);
    return () => clearTimeout(timer);
  }, [attempt]);

  if (error === ERRORS.SHELL_DOWN) {
    return (
      <Screen name="begin-sign-in">
        <ShellDownBox />
      </Screen>
    );
  }

  const signIn = () => {
    logInfo('User clicked local config button');
    setBusy(true);
    writeFlag(STORAGE_KEYS.LOCAL_CONFIG_MODE, TRUE);
    writeFlag(STORAGE_KEYS.SESSION_EXPIRED, FALSE);
    writeFlag(STORAGE_KEYS.SIGN_IN_TIMEOUT, FALSE);
    setSessionExpired(FALSE);
    setSignInTimeout(FALSE);
    if (error === ERRORS.NO_LOCAL_CONFIG || error === ERRORS.DIFFERENT_IDPS) {
      setError(ERRORS.RESOLVED);
    }
    setAttempt((n) => n + 1);
    sendLocalAuthRequest().catch((e) => {
      logError(e);
      setBusy(false);
    });
  };

  const box = errorBoxTexts(signInTimeout, sessionExpired, error);
  return (
    <Screen name="begin-sign-in">
      <div className="sign-in">
        <h1>{t('UI.ScreenTitles.TESSEL')}</h1>
        <p>{t(TEXTS + 'APP_DESCRIPTION')}</p>
        {box ? (
          <Alert kind="error" heading={t(TEXTS + box[0])}>
            {t(TEXTS + box[1])}
          </Alert>
        ) : null}
        <div className="sign-in__action">
          <Button variant="primary" busy={busy} onClick={signIn}>
            {t('UI.ButtonTexts.SIGN_IN')}
          </Button>
          <p className="caption">{t('UI.ButtonTexts.SIGN_IN_BUTTON_DESCRIPTION')}</p>
        </div>
      </div>
    </Screen>
  );
}
