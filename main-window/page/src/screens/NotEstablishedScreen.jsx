import { Button } from '@wendmere/page-kit/kit';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { ROUTES, STORAGE_KEYS, TRUE } from '../constants.js';
import { readFlag } from '../storage.js';
import { DiagnosticsLine, NotConnectedAlert, Screen } from './common.jsx';

export default function NotEstablishedScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const appLoadingTimedOut = readFlag(STORAGE_KEYS.APP_LOADING_TIMEOUT) === TRUE;
  return (
    <Screen name="connection-not-established">
      <NotConnectedAlert>
        {t('UI.ConnectionStatusTexts.NOT_CONNECTED_DESCRIPTION')}
      </NotConnectedAlert>
      {appLoadingTimedOut ? null : (
        <div className="screen__actions">
          <Button variant="primary" onClick={() => navigate(ROUTES.BEGIN_SIGN_IN)}>
            {t('UI.CommonTexts.TRY_AGAIN')}
          </Button>
        </div>
      )}
      <DiagnosticsLine />
    </Screen>
  );
}
