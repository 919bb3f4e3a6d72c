// Runs the built page in Debian's chromium over the window shell's real bridge script, with a
// stand-in for the program's message handler that records every call, answers from a table and
// lets a test emit the program's events.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, ORIGIN, servePage } from '@wendmere/page-kit/testing';

export { launch, ORIGIN };

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.WM_PAGE_DIST ?? path.join(here, '..', 'dist');
export const SHOTS = process.env.WM_PAGE_SHOTS ?? '/tmp/page-shots';
// The program's window.
const VIEWPORT = { width: 760, height: 492 };

export const APP_LOADING_MS = 180000;
export const SIGN_IN_MS = 180000;

const serve = servePage(DIST);

// Runs in the page before the bridge script: the program's side of window.webkit.
function installHandler({ answers, locale }) {
  const calls = [];
  window.__wmCalls = calls;
  window.__wmAnswers = answers;
  const handler = {
    postMessage(text) {
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      let answer = { ok: true, value: null };
      if (cmd === 'wm|locale' && locale?.held !== undefined) {
        // Answered only when the test calls window.__wmAnswerLocale().
        return new Promise((resolve) => {
          window.__wmAnswerLocale = () => resolve(JSON.stringify({ ok: true, value: locale.held }));
        });
      }
      if (cmd === 'wm|locale') answer = { ok: true, value: locale };
      else if (Object.prototype.hasOwnProperty.call(window.__wmAnswers, cmd)) {
        answer = window.__wmAnswers[cmd];
      }
      if (answer === 'pending') return new Promise(() => {});
      return Promise.resolve(JSON.stringify(answer));
    },
  };
  window.webkit = { messageHandlers: { wm: handler } };
}

export class PageUnderTest {
  constructor(page, { clocked = false } = {}) {
    this.page = page;
    this.clocked = clocked;
    this.errors = [];
    this.console = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      this.console.push(m.text());
      if (m.type() === 'error') this.errors.push(m.text());
    });
  }

  async calls() {
    return this.page.evaluate(() => window.__wmCalls.map((c) => ({ ...c })));
  }

  // Commands the page called, page log lines and the shell's own calls left out.
  async commands() {
    return (await this.calls())
      .map((c) => c.cmd)
      .filter((cmd) => cmd !== 'log_from_js' && !cmd.startsWith('wm|'));
  }

  // The page's log lines after the first `from`.
  async logs(from = 0) {
    return (await this.calls())
      .filter((c) => c.cmd === 'log_from_js')
      .map((c) => `${c.args.level}: ${c.args.message}`)
      .slice(from);
  }

  async logCount() {
    return (await this.logs()).length;
  }

  // The values the page's state setters logged after log line `from`, as [label, value].
  async settings(from) {
    const prefix = 'info: Setting ';
    return (await this.logs(from))
      .filter((line) => line.startsWith(prefix))
      .map((line) => line.slice(prefix.length));
  }

  async storage() {
    return this.page.evaluate(() => ({ ...window.localStorage }));
  }

  async setStorage(values) {
    await this.page.evaluate((v) => {
      for (const [key, value] of Object.entries(v)) window.localStorage.setItem(key, value);
    }, values);
  }

  async answer(command, answer) {
    await this.page.evaluate(([c, a]) => (window.__wmAnswers[c] = a), [command, answer]);
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__WM_DISPATCH__(e, p), [event, payload]);
  }

  path() {
    return new URL(this.page.url()).pathname;
  }

  async waitForPath(pathname) {
    await this.page.waitForURL((url) => url.pathname === pathname, { timeout: 5000 });
  }

  // Lets the page's own reactions (effects, log calls) settle.
  async settle() {
    const settled = this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
    );
    // A paused clock runs the frame and the zero timer only when told to.
    if (this.clocked) await this.page.clock.runFor(20);
    await settled;
  }

  async screenshot(name) {
    // Spinners stand still for the picture.
    await this.page.screenshot({ path: path.join(SHOTS, `${name}.png`), animations: 'disabled' });
  }
}

// A fresh context per page, so local storage starts empty. `answers` maps a command to
// { ok: true, value }, { ok: false, error } or 'pending'; `clock` installs Playwright's clock;
// `locale: { held: 'de-DE' }` keeps the locale answer back until window.__wmAnswerLocale().
export async function openPage(
  { browser, bridge },
  { answers = {}, locale = 'en-US', clock = false, storage, path: start = '/index.html' } = {},
) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.route('**/*', serve);
  const page = await context.newPage();
  if (clock) {
    // Paused: only runFor moves it, so a loaded machine's slow steps cannot fire a timer early.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.addInitScript(installHandler, { answers, locale });
  await page.addInitScript({ content: bridge });
  if (storage) {
    await page.addInitScript((values) => {
      if (window.sessionStorage.getItem('seeded')) return;
      window.sessionStorage.setItem('seeded', '1');
      for (const [key, value] of Object.entries(values)) window.localStorage.setItem(key, value);
    }, storage);
  }
  const under = new PageUnderTest(page, { clocked: clock });
  await page.goto(ORIGIN + start);
  // Started: the five listeners are registered before the first commands go out. They are
  // registered after the first frame, which a paused clock runs only when settle moves it.
  const started = () => window.__wmCalls.some((c) => c.cmd === 'send_connection_status_request');
  const deadline = Date.now() + 30000;
  while (!(await page.evaluate(started))) {
    if (Date.now() > deadline) throw new Error('the page did not start');
    await under.settle();
  }
  await under.settle();
  return under;
}

export function connectionStatus(overall, connections = []) {
  return {
    ozta_plugin_status: {
      overall_connection_status: overall,
      qevo_connections: connections.map(([id, region, status]) => ({
        qevo_id: id,
        region,
        qevo_connection_status: status,
      })),
    },
  };
}
