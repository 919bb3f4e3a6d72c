// Names and values shared with the back end; they must match its commands and events exactly.

export const ROUTES = {
  CONNECTION_STATUS: '/connection_status',
  CONNECTION_DETAILS: '/connection_details',
  BEGIN_SIGN_IN: '/begin_sign_in',
  PENDING_SIGN_IN: '/pending_sign_in',
  CONNECTION_NOT_ESTABLISHED: '/connection_not_established',
  PREREQUISITES_NOT_MET: '/prerequisites_not_met',
  SETTINGS: '/settings',
};

export const EVENTS = {
  OPEN_AUTH_LINK: 'open_auth_link',
  AUTH_STATUS_UPDATE: 'auth_status_update',
  CONNECTION_STATUS_UPDATE: 'connection_status_update',
  ARCHIVE_GENERATION_STATUS_UPDATE: 'archive_generation_status_update',
  ERROR_MESSAGE_EVENT: 'error_message_event',
};

export const COMMANDS = {
  SEND_MAGIC_STRING: 'send_magic_string_to_shell',
  SEND_LOCAL_AUTH_REQUEST: 'send_local_auth_request_to_shell',
  SEND_ARCHIVE_GENERATE_INITIATE: 'send_archive_generate_initiate_message',
  SEND_CONNECTION_STATUS_REQUEST: 'send_connection_status_request',
  SEND_AUTH_STATUS_REQUEST: 'send_auth_status_request',
  // Known to the page but not served by the back end.
  SEND_AUTH_CODE: 'send_auth_code_message',
  SEND_INITIAL_SYSTEM_CHECK_REQUEST: 'send_initial_system_check_request',
  SEND_DISCONNECT_REQUEST: 'send_disconnect_request_to_shell',
  LOG_FROM_JS: 'log_from_js',
};

export const AUTH_STATUS = {
  AUTH_INIT: '0',
  RE_AUTH_INIT: '1',
  AUTH_PENDING: '2',
  AUTH_COMPLETE: '3',
};

export const ARCHIVE_STATUS = {
  INITIATED: '0',
};

export const ERRORS = {
  RESOLVED: '0',
  NO_INTERNET_CONNECTION: '1',
  INCOMPATIBLE_OS_SETTINGS: '2',
  OS_UPDATE_REQUIRED: '3',
  AUTHENTICATION_TIMEOUT: '4',
  INCORRECT_ORG_IDENTIFIER: '5',
  NO_LOCAL_CONFIG: '6',
  DIFFERENT_IDPS: '7',
  SHELL_DOWN: '8',
};

export const OVERALL_STATUS = {
  NOT_CONNECTED: 0,
  CONNECTED: 1,
  LIMITED_CONNECTIVITY: 2,
  CONNECTING: 3,
};

export const CONNECTION_STATUS = {
  QEVO_NOT_CONNECTED: 0,
  QEVO_CONNECTED: 1,
  QEVO_CONNECTING: 2,
};

export const TIMEOUTS = {
  APP_LOADING: 180000,
  SIGN_IN: 180000,
};

export const STORAGE_KEYS = {
  SESSION_EXPIRED: 'sessionExpired',
  LOCAL_CONFIG_MODE: 'localConfigMode',
  SIGN_IN_TIMEOUT: 'signInTimeout',
  APP_LOADING_TIMEOUT: 'appLoadingTimeOut',
};

export const TRUE = 'True';
export const FALSE = 'False';
