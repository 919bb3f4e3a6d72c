import { Link } from '@wendmere/page-kit/kit';
import { useTranslation } from 'react-i18next';
import { Screen } from './common.jsx';

// The "Learn more" target is not known yet: the link stays empty.
const LEARN_MORE_LINK = '';

export default function PrerequisitesNotMetScreen() {
  const { t } = useTranslation();
  return (
    <Screen name="prerequisites-not-met">
      <div className="prerequisites center-text">
        <h1>{t('UI.Screens.ErrorScreen.PREREQUISITES_NOT_MET')}</h1>
        <p>
          {t('UI.Screens.ErrorScreen.PREREQUISITES_NOT_MET_DESCRIPTION')}
          <Link href={LEARN_MORE_LINK} external>
            {t('UI.CommonTexts.LEARN_MORE')}
          </Link>
        </p>
      </div>
    </Screen>
  );
}
