// The Vite settings every page shares: the programs embed a fixed list of files with fixed names
// (CMake lists them): the document, one script, one style sheet and the pictures. Nothing is
// inlined: a page's policy allows its own origin only.
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// Same-origin files need no CORS mode; the programs serve them without CORS headers.
const sameOriginFiles = {
  name: 'same-origin-files',
  transformIndexHtml: {
    order: 'post',
    handler: (html) => html.replace(/ crossorigin(?=[ >])/g, ''),
  },
};

export function pageConfig(plugins = []) {
  return defineConfig({
    base: '/',
    plugins: [react(), sameOriginFiles, ...plugins],
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsInlineLimit: 0,
      cssCodeSplit: false,
      modulePreload: false,
      rolldownOptions: {
        output: {
          entryFileNames: 'assets/index.js',
          chunkFileNames: 'assets/[name].js',
          assetFileNames: 'assets/[name][extname]',
        },
      },
    },
  });
}
