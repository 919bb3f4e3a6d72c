import { pageConfig } from '@wendmere/page-kit/vite';

// Seven files: the document, the script, the style sheet and four pictures.
const config = pageConfig();

// The window opens on this page, so its script is what the first paint waits for: Preact's
// React layer renders the same components with a script of 160 KB where React's took 355 KB.
config.resolve = {
  alias: [
    { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
    { find: /^react(-dom)?$/, replacement: 'preact/compat' },
    { find: /^react\/jsx(-dev)?-runtime$/, replacement: 'preact/jsx-runtime' },
  ],
};

// The router looks `useOptimistic` up by name and falls back when the React layer lacks it.
config.build.rolldownOptions.onLog = (level, log, handler) => {
  if (log.code === 'IMPORT_IS_UNDEFINED' && /react-router/.test(log.id ?? '') &&
      log.message?.includes('useOptimistic')) {
    return;
  }
  handler(level, log);
};

export default config;
