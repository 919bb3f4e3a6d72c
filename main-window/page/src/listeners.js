// The page's reactions to the back end's five events.
import { listen, openLink } from '@wendmere/page-kit/bridge';
import { keysToCamel } from './case.js';
import {
  ARCHIVE_STATUS,
  AUTH_STATUS,
  ERRORS,
  EVENTS,
  FALSE,
  ROUTES,
  STORAGE_KEYS,
  TRUE,
} from './constants.js';
import {
  logError,
  logInfo,
  sendConnectionStatusRequest,
  sendInitialSystemCheckRequest,
} from './shell.js';
import { readFlag, writeFlag } from './storage.js';

// Each handler gets the payload and the provider's current actions: its setters, `navigate` and
// `path()`, the last path the router showed.

function onOpenAuthLink(link) {
  openLink(link).catch((e) => logError('Failed to open the sign-in link: ', e));
}

function onAuthStatus(payload, a) {
  switch (payload) {
    case AUTH_STATUS.AUTH_INIT:
    case AUTH_STATUS.RE_AUTH_INIT:
      a.setAuthStatus(payload);
      a.setError(ERRORS.RESOLVED);
      writeFlag(STORAGE_KEYS.SESSION_EXPIRED, payload === AUTH_STATUS.RE_AUTH_INIT ? TRUE : FALSE);
      a.navigate(ROUTES.BEGIN_SIGN_IN);
      break;
    case AUTH_STATUS.AUTH_PENDING:
      logInfo('Auth status pending recieved.');
      a.setAuthStatus(payload);
      a.setError(ERRORS.RESOLVED);
      writeFlag(STORAGE_KEYS.SESSION_EXPIRED, FALSE);
      // After the local sign-in button the user stays on the sign-in screen.
      a.navigate(
        readFlag(STORAGE_KEYS.LOCAL_CONFIG_MODE) === TRUE
          ? ROUTES.BEGIN_SIGN_IN
          : ROUTES.PENDING_SIGN_IN,
      );
      break;
    case AUTH_STATUS.AUTH_COMPLETE: {
      a.setAuthStatus(payload);
      a.setError(ERRORS.RESOLVED);
      writeFlag(STORAGE_KEYS.SESSION_EXPIRED, FALSE);
      const path = a.path();
      logInfo('Current path in auth complete listener: ', path);
      if (path !== ROUTES.CONNECTION_DETAILS && path !== ROUTES.CONNECTION_STATUS) {
        a.navigate(ROUTES.CONNECTION_STATUS);
      }
      break;
    }
    default:
      break;
  }
}

function onConnectionStatus(payload, a) {
  a.setInitialConnecting(false);
  const converted = keysToCamel(payload);
  logInfo('Transformed connection status payload: ', JSON.stringify(converted));
  // A response without a status arrives as null; the screens show it as not connected.
  a.setOztaConnectionStatus(converted?.oztaPluginStatus ?? null);
}

function onArchiveStatus(payload, a) {
  a.setArchiveButtonLoading(payload === ARCHIVE_STATUS.INITIATED);
}

function onErrorMessage(payload, a) {
  switch (payload) {
    case ERRORS.INCORRECT_ORG_IDENTIFIER:
      a.setAuthStatus(AUTH_STATUS.AUTH_INIT);
      a.setError(payload);
      a.navigate(ROUTES.BEGIN_SIGN_IN);
      break;
    case ERRORS.INCOMPATIBLE_OS_SETTINGS:
      a.setError(payload);
      a.navigate(ROUTES.PREREQUISITES_NOT_MET);
      break;
    case ERRORS.NO_LOCAL_CONFIG:
      logInfo('Error status missing local config file');
      a.setError(payload);
      a.navigate(ROUTES.BEGIN_SIGN_IN);
      break;
    case ERRORS.DIFFERENT_IDPS:
      logInfo('Error status multiple IDPs');
      a.setError(payload);
      break;
    case ERRORS.SHELL_DOWN:
      logInfo('Error status shell down');
      a.setError(payload);
      break;
    case ERRORS.RESOLVED:
      a.setError(payload);
      break;
    default:
      break;
  }
}

const LISTENERS = [
  {
    event: EVENTS.OPEN_AUTH_LINK,
    start: 'Started openAuthLinkEventListener!',
    handle: onOpenAuthLink,
  },
  {
    event: EVENTS.AUTH_STATUS_UPDATE,
    start: 'Started authStatusUpdateEventListener!',
    failure: 'Failed to listen for auth status: ',
    handle: onAuthStatus,
  },
  {
    event: EVENTS.CONNECTION_STATUS_UPDATE,
    start: 'Listening for plugin status!',
    failure: 'Failed to listen for plugin status: ',
    handle: onConnectionStatus,
  },
  {
    event: EVENTS.ARCHIVE_GENERATION_STATUS_UPDATE,
    start: 'Started archiveGenerationCompleteEventListener!',
    failure: 'Failed to listen for archive status: ',
    handle: onArchiveStatus,
    recover: (a) => a.setArchiveButtonLoading(false),
  },
  {
    event: EVENTS.ERROR_MESSAGE_EVENT,
    start: 'Started errorMessageEventListener!',
    failure: 'Failed to listen for error message event: ',
    handle: onErrorMessage,
  },
];

// Once per page load, whatever mounts the provider again: a second set of listeners would
// double every navigation and log line.
let started = false;

export function startShell(actions) {
  if (started) return;
  started = true;
  logInfo('Registering listeners');
  for (const listener of LISTENERS) {
    logInfo(listener.start);
    listen(listener.event, ({ payload }) => {
      try {
        logInfo('Received ', listener.event, ' event with payload: ', JSON.stringify(payload));
        listener.handle(payload, actions.current);
      } catch (e) {
        logError(listener.failure ?? `Failed to handle ${listener.event}: `, e);
        listener.recover?.(actions.current);
      }
    }).catch((e) => logError('Failed to register the ', listener.event, ' listener: ', e));
  }
  sendInitialSystemCheckRequest().catch((e) => logError(e));
  sendConnectionStatusRequest().catch((e) => logError(e));
}
