// Runs the built tray page in Debian's chromium over the window shell's real bridge script, as
// the about window, with a stand-in for the program: it records every call, keeps a table of
// windows for the window API and lets a test request a window's close.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, ORIGIN, servePage } from '@wendmere/page-kit/testing';

export { launch };

const here = path.dirname(fileURLToPath(import.meta.url));
const DIST = process.env.WM_PAGE_DIST ?? path.join(here, '..', 'dist');
// The about window.
const VIEWPORT = { width: 533, height: 449 };

// Runs in the page before the bridge script: the program's side of window.webkit.
function installHandler({ locale, failLog }) {
  const calls = [];
  const windows = new Set(['AboutTessel']);
  window.__wmCalls = calls;
  window.__wmWindows = windows;
  const handler = {
    postMessage(text) {
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      let answer = { ok: true, value: null };
      if (cmd === 'wm|locale') answer = { ok: true, value: locale };
      else if (cmd === 'wm|window_exists') answer = { ok: true, value: windows.has(args.label) };
      else if (cmd === 'wm|window_create') {
        if (windows.has(args.label)) answer = { ok: false, error: 'exists' };
        else windows.add(args.label);
      } else if (cmd === 'wm|window_destroy') windows.delete(args.label);
      else if (cmd === 'log_from_js' && failLog) answer = { ok: false, error: 'no log' };
      return Promise.resolve(JSON.stringify(answer));
    },
  };
  window.webkit = { messageHandlers: { wm: handler } };
}

export class AboutPage {
  constructor(page) {
    this.page = page;
    this.errors = [];
    this.console = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => this.console.push(`${m.type()}: ${m.text()}`));
  }

  async calls() {
    return this.page.evaluate(() => window.__wmCalls.map((c) => ({ ...c })));
  }

  // The window shell's calls, as "cmd label".
  async windowCalls() {
    return (await this.calls())
      .filter((c) => c.cmd.startsWith('wm|window_'))
      .map((c) => `${c.cmd} ${c.args.label}`);
  }

  async windows() {
    return this.page.evaluate(() => [...window.__wmWindows].sort());
  }

  async logs() {
    return (await this.calls())
      .filter((c) => c.cmd === 'log_from_js')
      .map((c) => `${c.args.level}: ${c.args.message}`);
  }

  // What the program sends when the user closes window `label`.
  async requestClose(label) {
    await this.page.evaluate(
      (l) => window.__WM_DISPATCH__('wm://close-requested', { label: l }),
      label,
    );
    await this.settle();
  }

  async settle() {
    await this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))),
    );
  }
}

export async function openPage({ browser, bridge }, { locale = 'en-US', failLog = false } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.route('**/*', servePage(DIST));
  const page = await context.newPage();
  await page.addInitScript(installHandler, { locale, failLog });
  await page.addInitScript({ content: bridge });
  const under = new AboutPage(page);
  await page.goto(`${ORIGIN}/index.html`);
  // Mounted: the about screen has taken over its window's close.
  await page.waitForFunction(() =>
    window.__wmCalls.some((c) => c.cmd === 'wm|window_watch_close' && c.args.on),
  );
  await under.settle();
  return under;
}
