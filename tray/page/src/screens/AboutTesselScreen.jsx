import { windows } from '@wendmere/page-kit/bridge';
import { Button, Link } from '@wendmere/page-kit/kit';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import logo from '../assets/logo.png';
import {
  LEGAL_LINKS,
  LIST_SEPARATOR,
  NOTICES_WINDOW,
  PRODUCT_TITLE,
  SENTENCE_END,
  VERSION_TEXT,
} from '../constants.js';
import { logError, logInfo } from '../log.js';

export default function AboutTesselScreen() {
  const { t } = useTranslation();
  // The notices window this page opened or found, until its close is requested.
  const popup = useRef(null);

  const getPopupWindow = async () => {
    logInfo('getPopupWindow function called for AboutTesselScreen.');
    try {
      const existing = await windows().get(NOTICES_WINDOW.label);
      if (existing) {
        logInfo('Showing an existing third party notices popup window.');
        popup.current = existing;
        await existing.show();
        return;
      }
      logInfo('Creating a new third party notices popup window.');
      const created = await windows().create(NOTICES_WINDOW.label, {
        url: NOTICES_WINDOW.url,
        title: NOTICES_WINDOW.title,
        width: NOTICES_WINDOW.width,
        height: NOTICES_WINDOW.height,
        resizable: false,
        minimizable: false,
      });
      popup.current = created;
      logInfo('Show third party notices popup window.');
      await created.show();
      let closing = false;
      // Only noted here: the window shell closes it once this returns.
      await created.onCloseRequested(() => {
        if (closing) return;
        closing = true;
        logInfo('Closing third party notices popup window.');
        popup.current = null;
      });
    } catch (e) {
      logError('Error creating or accessing third party notices popup window: ', e);
      popup.current = null;
    }
  };

  // The about window lives for the whole run: its close only hides it, after the notices.
  useEffect(() => {
    let active = true;
    let stop = null;
    const about = windows().current();
    about
      .onCloseRequested(async (event) => {
        event.preventDefault();
        const notices = popup.current;
        if (notices) {
          logInfo('Closing third party notices popup window as main window is requested to close.');
          popup.current = null;
          await notices
            .close()
            .catch((e) => logError('Error closing third party notices popup window: ', e));
        }
        logInfo('Hiding main About Tessel window on close request.');
        await about.hide();
      })
      .then((unlisten) => {
        if (active) stop = unlisten;
        else unlisten();
      })
      .catch((e) => logError('Error listening for the about window close request: ', e));
    return () => {
      active = false;
      stop?.();
    };
  }, []);

  return (
    <div className="about">
      <img
        className="about__logo"
        src={logo}
        alt={`${PRODUCT_TITLE} logo`}
        width="64"
        height="64"
      />
      <h1 className="about__title">{PRODUCT_TITLE}</h1>
      <p className="about__version">{VERSION_TEXT}</p>
      <p className="about__legal">
        {t('Tray.STARTING_LINE')}
        <Link href={LEGAL_LINKS.CUSTOMER_AGREEMENT} external>
          {t('Tray.Zarn_CUSTOMER_AGREEMENT')}
        </Link>
        {LIST_SEPARATOR}
        <Link href={LEGAL_LINKS.SERVICE_TERMS} external>
          {t('Tray.Zarn_SERVICE_TERMS')}
        </Link>
        {LIST_SEPARATOR}
        {t('Tray.AND')}
        <Link href={LEGAL_LINKS.PRIVACY_NOTICE} external>
          {t('Tray.Zarn_PRIVACY_NOTICE')}
        </Link>
        {SENTENCE_END}
      </p>
      <p className="about__legal">{t('Tray.AGREEMENT')}</p>
      <p className="about__legal">{t('Tray.ALL_RIGHTS_RESERVED')}</p>
      <Button variant="primary" onClick={getPopupWindow}>
        {t('Tray.VIEW_THIRD_PARTY_NOTICES')}
      </Button>
    </div>
  );
}
