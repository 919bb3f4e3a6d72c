// The page's start, run by node's test runner with a stand-in for the shell's page API.
import assert from 'node:assert/strict';
import test from 'node:test';

test('a second mount does not ask for the uninstallation again', async () => {
  const calls = [];
  const wm = {
    invoke: (cmd) => {
      calls.push(cmd);
      return Promise.resolve(null);
    },
    locale: () => Promise.resolve('de-DE'),
  };
  globalThis.document = { documentElement: {} };
  globalThis.window = { __WM__: wm };
  const page = await import('./page/app.js');
  await new Promise((resolve) => setTimeout(resolve, 0));
  page.mount(wm);
  page.mount(wm);
  assert.deepEqual(calls, ['trigger_uninstall']);
  assert.equal(globalThis.document.documentElement.lang, 'de-DE');
});
