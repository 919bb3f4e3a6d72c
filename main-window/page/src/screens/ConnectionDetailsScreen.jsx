import { Alert, Button, HeaderAction, StatusIndicator, Table } from '@wendmere/page-kit/kit';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { CONNECTION_STATUS, ERRORS, OVERALL_STATUS, ROUTES } from '../constants.js';
import { logInfo } from '../shell.js';
import { connectionsOf, overallOf, useShellStatus } from '../ShellStatusContext.jsx';
import { Screen, ShellDownBox, STATUS_TITLES, useArchiveAction } from './common.jsx';

const ALERT_KINDS = {
  [OVERALL_STATUS.CONNECTED]: 'success',
  [OVERALL_STATUS.LIMITED_CONNECTIVITY]: 'warning',
  [OVERALL_STATUS.NOT_CONNECTED]: 'info',
  [OVERALL_STATUS.CONNECTING]: 'info',
};

const ALERT_TEXTS = {
  [OVERALL_STATUS.CONNECTED]: 'UI.ConnectionDetailsTexts.CONNECTED_ALERT_DESCRIPTION',
  [OVERALL_STATUS.LIMITED_CONNECTIVITY]:
    'UI.ConnectionDetailsTexts.LIMITED_CONNECTIVITY_ALERT_DESCRIPTION',
  [OVERALL_STATUS.NOT_CONNECTED]: 'UI.ConnectionDetailsTexts.NOT_CONNECTED_ALERT_DESCRIPTION',
};

// The status cells reuse the overall status titles.
const CELL_STATUS = {
  [CONNECTION_STATUS.QEVO_CONNECTED]: ['success', 'UI.ConnectionStatusTexts.CONNECTED_TITLE'],
  [CONNECTION_STATUS.QEVO_CONNECTING]: ['loading', 'UI.ConnectionStatusTexts.CONNECTING_TITLE'],
  [CONNECTION_STATUS.QEVO_NOT_CONNECTED]: ['error', 'UI.ConnectionStatusTexts.NOT_CONNECTED_TITLE'],
};

function orDash(value) {
  return value === undefined || value === null || value === '' ? '-' : String(value);
}

export default function ConnectionDetailsScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { oztaConnectionStatus, initialConnecting, error } = useShellStatus();
  const [archiveBusy, startArchive] = useArchiveAction();

  useEffect(() => {
    document.body.classList.add('connection-details-screen');
    return () => document.body.classList.remove('connection-details-screen');
  }, []);

  if (error === ERRORS.SHELL_DOWN) {
    return (
      <Screen name="connection-details">
        <ShellDownBox />
      </Screen>
    );
  }

  const overall = overallOf(oztaConnectionStatus);
  const alertText = ALERT_TEXTS[overall];
  const columns = [
    {
      id: 'qevoId',
      header: t('UI.ConnectionDetailsTexts.QEVO_ID_COLUMN_HEADER'),
      cell: (item) => orDash(item?.qevoId),
    },
    {
      id: 'region',
      header: t('UI.ConnectionDetailsTexts.REGION_COLUMN_HEADER'),
      cell: (item) => orDash(item?.region),
    },
    {
      id: 'status',
      header: t('UI.ConnectionDetailsTexts.STATUS_COLUMN_HEADER'),
      cell: (item) => {
        const known = CELL_STATUS[item?.qevoConnectionStatus];
        if (!known) return '-';
        return <StatusIndicator type={known[0]}>{t(known[1])}</StatusIndicator>;
      },
    },
  ];
  const back = () => {
    logInfo('User clicked Connection Details Back Button');
    navigate(ROUTES.CONNECTION_STATUS);
  };

  return (
    <Screen name="connection-details">
      <Alert
        kind={ALERT_KINDS[overall]}
        heading={t('UI.ConnectionStatusTexts.STATUS') + t(STATUS_TITLES[overall])}
      >
        {alertText ? t(alertText) : null}
      </Alert>
      <Table
        header={t('UI.ConnectionDetailsTexts.TABLE_HEADER')}
        actions={
          <HeaderAction busy={archiveBusy} onClick={startArchive}>
            {t('UI.ButtonTexts.CREATE_DIAGNOSTICS_REPORT')}
          </HeaderAction>
        }
        columns={columns}
        items={connectionsOf(oztaConnectionStatus)}
        loading={initialConnecting}
        loadingText={t('UI.ConnectionDetailsTexts.TABLE_LOADING_TEXT')}
        empty={t('UI.ConnectionDetailsTexts.TABLE_EMPTY_TEXT')}
        summary={(first, last, total) => `Displaying items ${first} to ${last} of ${total}`}
        striped
        compact
      />
      <div className="screen__actions">
        <Button onClick={back}>{t('UI.ButtonTexts.BACK')}</Button>
      </div>
    </Screen>
  );
}
