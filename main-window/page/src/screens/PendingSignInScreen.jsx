import { Button, Link } from '@wendmere/page-kit/kit';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { ROUTES, STORAGE_KEYS, TIMEOUTS, TRUE } from '../constants.js';
import { logError, logInfo, sendMagicString } from '../shell.js';
import { useShellStatus } from '../ShellStatusContext.jsx';
import { writeFlag } from '../storage.js';
import { Screen } from './common.jsx';

export default function PendingSignInScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { magicString } = useShellStatus();
  const [busy, setBusy] = useState(false);
  const [attempt, setAttempt] = useState(0);

  // Without a magic string there is nothing to sign in with here.
  useEffect(() => {
    if (!magicString) navigate(ROUTES.BEGIN_SIGN_IN);
  }, [attempt, magicString, navigate]);

  useEffect(() => {
    if (attempt === 0) return undefined;
    const timer = setTimeout(() => {
      console.log('Performing sign in time out steps');
      writeFlag(STORAGE_KEYS.SIGN_IN_TIMEOUT, TRUE);
      navigate(ROUTES.BEGIN_SIGN_IN);
    }, TIMEOUTS.SIGN_IN);
    return () => clearTimeout(timer);
  }, [attempt, navigate]);

  if (!magicString) return null;

  const signIn = () => {
    logInfo('User clicked on Sign In Button. Magic String: ', magicString);
    setBusy(true);
    setAttempt((n) => n + 1);
    sendMagicString(magicString).catch((e) => {
      logError(e);
      setBusy(false);
      setAttempt(0);
    });
  };

  return (
    <Screen name="pending-sign-in">
      <div className="sign-in">
        <h1>{t('UI.ScreenTitles.ALMOST_DONE')}</h1>
        <p>{t('UI.Screens.PendingSignInScreenText.SIGN_IN_DESCRIPTION')}</p>
        <div className="sign-in__action">
          <Button variant="primary" busy={busy} onClick={signIn}>
            {busy ? t('UI.ButtonTexts.CONTINUE_IN_BROWSER') : t('UI.ButtonTexts.SIGN_IN')}
          </Button>
          <Link onClick={() => navigate(ROUTES.BEGIN_SIGN_IN)} disabled={busy}>
            {t('UI.ButtonTexts.CANCEL')}
          </Link>
          <p className="caption">{t('UI.ButtonTexts.SIGN_IN_BUTTON_DESCRIPTION')}</p>
        </div>
      </div>
    </Screen>
  );
}
