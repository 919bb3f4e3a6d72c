import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { SHOTS, connectionStatus, launch, openPage } from './harness.mjs';

let env;
before(async () => {
  env = await launch();
  await mkdir(SHOTS, { recursive: true });
});
after(async () => {
  await env?.browser.close();
});

async function texts(locator) {
  return (await locator.allTextContents()).map((t) => t.trim());
}

describe('connection status screen', () => {
  const cases = [
    { overall: 1, class: 'status connected center-text', actions: ['Sign out'] },
    {
      overall: 0,
      class: 'status not-connected center-text',
      actions: ['create diagnostics report', 'Sign out', 'Show connection details'],
      line: 'If issue persists, create diagnostics report and contact your IT administrator.',
    },
    {
      overall: 2,
      class: 'status connected-with-issues center-text',
      actions: ['Sign out', 'Show connection details'],
      line: 'If issue persists, contact your IT administrator.',
    },
    { overall: 3, class: 'status connecting center-text', actions: [] },
    // Outside the known values: shown as not connected.
    {
      overall: 7,
      class: 'status not-connected center-text',
      actions: ['create diagnostics report', 'Sign out', 'Show connection details'],
    },
  ];
  for (const c of cases) {
    test(`overall status ${c.overall}`, async () => {
      const page = await openPage(env);
      await page.emit('connection_status_update', connectionStatus(c.overall));
      await page.settle();
      const status = page.page.locator('.status');
      assert.equal(await status.getAttribute('class'), c.class);
      assert.deepEqual(await texts(page.page.getByRole('button')), c.actions);
      if (c.line) await page.page.getByText(c.line, { exact: true }).waitFor();
      await page.page.context().close();
    });
  }

  test('sign out, details and a diagnostics report', async () => {
    const page = await openPage(env);
    await page.emit('connection_status_update', connectionStatus(0));
    await page.page.getByRole('button', { name: 'Sign out' }).click();
    const report = page.page.getByRole('button', { name: 'create diagnostics report' });
    await report.click();
    assert.equal(await report.getAttribute('aria-busy'), 'true');
    await page.emit('archive_generation_status_update', '1');
    await page.settle();
    assert.equal(await report.getAttribute('aria-busy'), null);
    await page.page.getByRole('button', { name: 'Show connection details' }).click();
    await page.waitForPath('/connection_details');
    assert.deepEqual((await page.commands()).slice(2), [
      'send_disconnect_request_to_shell',
      'send_archive_generate_initiate_message',
    ]);
    const logs = await page.logs();
    for (const line of [
      'info: User clicked on Signout Button',
      'info: Setting archive button loading to true',
      'info: Setting archive button loading to false',
      'info: User clicked Show Connection Details Button',
    ]) {
      assert.ok(logs.includes(line), line);
    }
    await page.page.context().close();
  });
});

describe('connection details screen', () => {
  async function details() {
    const page = await openPage(env, { path: '/connection_details' });
    return page;
  }

  async function rows(page) {
    const result = [];
    for (const row of await page.page.locator('tbody tr').all()) {
      result.push(await texts(row.locator('td')));
    }
    return result;
  }

  const summary = (page) => page.page.locator('.zk-table .zk-visually-hidden').textContent();

  test('rows in the order received, with "-" for empty cells and unknown status', async () => {
    const page = await details();
    assert.equal(
      await page.page.evaluate(() => document.body.classList.contains('connection-details-screen')),
      true,
    );
    assert.deepEqual(await rows(page), [['Loading connection details.']]);
    await page.emit(
      'connection_status_update',
      connectionStatus(2, [
        ['q-1', 'us-east-1', 1],
        ['', '', 2],
        ['q-3', 'eu-west-1', 0],
        ['q-4', 'ap-south-1', 7],
      ]),
    );
    await page.settle();
    assert.deepEqual(await rows(page), [
      ['q-1', 'us-east-1', 'Connected'],
      ['-', '-', 'Connecting'],
      ['q-3', 'eu-west-1', 'Not connected'],
      ['q-4', 'ap-south-1', '-'],
    ]);
    assert.deepEqual(await texts(page.page.locator('th')), [
      'Trellgate Instance ID',
      'Region',
      'Status',
    ]);
    assert.equal(await summary(page), 'Displaying items 1 to 4 of 4');
    const alert = page.page.getByRole('status').first();
    assert.match(await alert.getAttribute('class'), /zk-alert--warning/);
    assert.equal(
      await alert.locator('.zk-alert__heading').textContent(),
      'Status: Limited connectivity',
    );

    // Tab reaches the table once; the arrow keys, Home and End move between rows.
    const focused = () => page.page.evaluate(() => document.activeElement.rowIndex);
    await page.page.locator('tbody tr').first().focus();
    await page.page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 2);
    await page.page.keyboard.press('End');
    assert.equal(await focused(), 4);
    await page.page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 4);
    await page.page.keyboard.press('Home');
    assert.equal(await focused(), 1);
    assert.equal(await page.page.locator('tbody tr[tabindex="0"]').count(), 1);
    await page.page.context().close();
  });

  const alerts = [
    { overall: 1, kind: 'success', heading: 'Status: Connected' },
    { overall: 0, kind: 'info', heading: 'Status: Not connected' },
    { overall: 3, kind: 'info', heading: 'Status: Connecting', text: '' },
  ];
  for (const c of alerts) {
    test(`alert for overall status ${c.overall}, no rows`, async () => {
      const page = await details();
      await page.emit('connection_status_update', connectionStatus(c.overall));
      await page.settle();
      const alert = page.page.locator('.zk-alert');
      assert.match(await alert.getAttribute('class'), new RegExp(`zk-alert--${c.kind}`));
      assert.equal(await alert.locator('.zk-alert__heading').textContent(), c.heading);
      if (c.text !== undefined) assert.equal(await alert.locator('.zk-alert__content').count(), 0);
      assert.deepEqual(await rows(page), [['No corporate applications available.']]);
      assert.equal(await summary(page), 'Displaying items 0 to 0 of 0');
      await page.page.context().close();
    });
  }

  test('diagnostics report button and Back', async () => {
    const page = await details();
    const report = page.page.getByRole('button', { name: 'Create diagnostics report' });
    await report.click();
    assert.equal(await report.getAttribute('aria-busy'), 'true');
    await page.emit('archive_generation_status_update', '0');
    await page.settle();
    assert.equal(await report.getAttribute('aria-busy'), 'true');
    await page.emit('archive_generation_status_update', '2');
    await page.settle();
    assert.equal(await report.getAttribute('aria-busy'), null);
    await page.page.getByRole('button', { name: 'Back' }).click();
    await page.waitForPath('/connection_status');
    assert.ok((await page.logs()).includes('info: User clicked Connection Details Back Button'));
    // The address changes before the details screen unmounts and takes its body class away.
    await page.page.waitForFunction(
      () => !document.body.classList.contains('connection-details-screen'),
      null,
      { timeout: 5000 },
    );
    assert.ok((await page.commands()).includes('send_archive_generate_initiate_message'));
    await page.page.context().close();
  });
});

describe('other screens', () => {
  test('not established: Try again unless the app-loading time-out was recorded', async () => {
    for (const [stored, tryAgain] of [
      ['False', 1],
      ['True', 0],
    ]) {
      const page = await openPage(env, {
        path: '/connection_not_established',
        storage: { appLoadingTimeOut: stored },
      });
      await page.page.getByText('Status: Not connected').waitFor();
      assert.equal(await page.page.getByRole('button', { name: 'Try again' }).count(), tryAgain);
      if (tryAgain) {
        await page.page.getByRole('button', { name: 'Try again' }).click();
        await page.waitForPath('/begin_sign_in');
      }
      await page.page.context().close();
    }
  });

  test('prerequisites not met, with an empty external Learn more link', async () => {
    const page = await openPage(env, { path: '/prerequisites_not_met' });
    await page.page.getByRole('heading', { name: 'Prerequisites not met' }).waitFor();
    const link = page.page.getByRole('link', { name: 'Learn more' });
    assert.equal(await link.getAttribute('href'), '');
    assert.equal(await link.getAttribute('target'), '_blank');
    await page.page.context().close();
  });

  test('the pending sign-in screen never stays', async () => {
    const page = await openPage(env, { path: '/pending_sign_in' });
    await page.waitForPath('/begin_sign_in');
    await page.page.context().close();
  });
});

test('screenshots of the screens', async () => {
  const shots = [
    ['01-connection-status-connecting', '/index.html', []],
    ['02-connection-status-connected', '/index.html', [['connection_status_update', 1]]],
    ['03-connection-status-not-connected', '/index.html', [['connection_status_update', 0]]],
    ['04-connection-status-limited', '/index.html', [['connection_status_update', 2]]],
    ['05-connection-details', '/connection_details', [['connection_status_update', 1]]],
    ['06-begin-sign-in', '/begin_sign_in', []],
    ['07-begin-sign-in-failed', '/begin_sign_in', [['error_message_event', '6']]],
    ['08-connection-not-established', '/connection_not_established', []],
    ['09-prerequisites-not-met', '/prerequisites_not_met', []],
    ['10-shell-down', '/index.html', [['error_message_event', '8']]],
  ];
  const regions = [
    ['8c1f0e2a-us-east', 'us-east-1', 1],
    ['4b7d9a31-eu-west', 'eu-west-1', 2],
  ];
  for (const [name, path, events] of shots) {
    const page = await openPage(env, { path });
    for (const [event, payload] of events) {
      await page.emit(
        event,
        event === 'connection_status_update' ? connectionStatus(payload, regions) : payload,
      );
    }
    await page.settle();
    await page.screenshot(name);
    assert.deepEqual(page.errors, []);
    await page.page.context().close();
  }
});
