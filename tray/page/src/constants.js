// The page's fixed texts and names; the window labels must match the back end's.

export const PRODUCT_TITLE = 'Wendmere Client';
export const VERSION_TEXT = 'Version 1.0.2';
export const LIST_SEPARATOR = ', ';
export const SENTENCE_END = '.';

export const NOTICES_WINDOW = {
  label: 'third_party_notices',
  title: 'Third-party Notices',
  url: '#/ThirdPartyNotices',
  width: 850,
  height: 600,
};

export const ROUTES = {
  ABOUT: '/about_tessel',
  NOTICES: '/ThirdPartyNotices',
};

// Placeholders until the maker's legal documents have their addresses.
export const LEGAL_LINKS = {
  CUSTOMER_AGREEMENT: 'https://legal.example.com/customer-agreement',
  SERVICE_TERMS: 'https://legal.example.com/service-terms',
  PRIVACY_NOTICE: 'https://legal.example.com/privacy-notice',
};

export const LOG_FROM_JS = 'log_from_js';
