import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The program embeds exactly seven files with fixed names (CMake lists them): the document, one
// script, one style sheet and the four pictures. Nothing is inlined: the page's policy allows
// its own origin only.
// Same-origin files need no CORS mode; the program serves them without CORS headers.
const sameOriginFiles = {
  name: 'same-origin-files',
  transformIndexHtml: {
    order: 'post',
    handler: (html) => html.replace(/ crossorigin(?=[ >])/g, ''),
  },
};

export default defineConfig({
  base: '/',
  plugins: [react(), sameOriginFiles],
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
