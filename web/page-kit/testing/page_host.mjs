// For the pages' tests: Debian's chromium, and a built page served as the program serves its
// embedded one.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BRIDGE = process.env.WM_BRIDGE_SCRIPT;
const CHROMIUM = process.env.WM_CHROMIUM ?? '/usr/bin/chromium';
export const ORIGIN = 'http://wm.test';

const MIME = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// A route handler serving `dist`: the file, or index.html for a path without an extension
// (client-side routes), under the same content policy.
export function servePage(dist) {
  return async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    let file = decodeURIComponent(url.pathname);
    if (path.extname(file) === '') file = '/index.html';
    const full = path.join(dist, path.normalize(file));
    if (!full.startsWith(dist + path.sep)) return route.fulfill({ status: 404 });
    try {
      const body = await readFile(full);
      const type = MIME[path.extname(full)] ?? 'application/octet-stream';
      const headers = { 'content-type': type };
      if (type === 'text/html') headers['content-security-policy'] = "default-src 'self'";
      return route.fulfill({ status: 200, headers, body });
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
  };
}

// The browser and the window shell's bridge script (WM_BRIDGE_SCRIPT).
export async function launch() {
  if (!BRIDGE) throw new Error('WM_BRIDGE_SCRIPT names no bridge script');
  const bridge = await readFile(BRIDGE, 'utf8');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
  return { browser, bridge };
}
