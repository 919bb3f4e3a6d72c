import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { connectionStatus, launch, openPage } from './harness.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.browser.close();
});

describe('page start', () => {
  test('registers the listeners, then asks for the system check and the status once each', async () => {
    const page = await openPage(env);
    assert.deepEqual(await page.commands(), [
      'send_initial_system_check_request',
      'send_connection_status_request',
    ]);
    const logs = await page.logs();
    const starts = [
      'info: Registering listeners',
      'info: Started openAuthLinkEventListener!',
      'info: Started authStatusUpdateEventListener!',
      'info: Listening for plugin status!',
      'info: Started archiveGenerationCompleteEventListener!',
      'info: Started errorMessageEventListener!',
    ];
    assert.deepEqual(
      logs.filter((line) => starts.includes(line)),
      starts,
    );
    assert.ok(logs.includes('info: Location changed to: /index.html'));
    assert.equal(
      await page.page.evaluate(() => document.body.classList.contains('zarnui-visual-refresh')),
      true,
    );
    await page.page.getByRole('heading', { name: 'Status: Connecting' }).waitFor();
    assert.equal(await page.page.getByAltText('Zarn Logo').count(), 1);
    assert.deepEqual(page.errors, []);
    await page.page.context().close();
  });
});
