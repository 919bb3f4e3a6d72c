import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, openPage } from './harness.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.browser.close();
});

// What an event sets, as the state setters log it, where the page goes, and "sessionExpired".
async function deliver({ path, storage, event, payload }) {
  const page = await openPage(env, { path, storage });
  if (storage) await page.setStorage(storage);
  const from = await page.logCount();
  await page.emit(event, payload);
  await page.settle();
  await page.settle();
  return {
    page,
    settings: await page.settings(from),
    logs: await page.logs(from),
    path: page.path(),
    sessionExpired: (await page.storage()).sessionExpired,
  };
}

describe('auth_status_update', () => {
  const cases = [
    {
      name: 'AuthInit',
      payload: '0',
      settings: ['auth status to 0', 'error status to 0'],
      path: '/begin_sign_in',
      sessionExpired: 'False',
    },
    {
      name: 'ReAuthInit',
      payload: '1',
      settings: ['auth status to 1', 'error status to 0'],
      path: '/begin_sign_in',
      sessionExpired: 'True',
    },
    {
      name: 'AuthPending outside local-config mode passes the pending screen',
      payload: '2',
      settings: ['auth status to 2', 'error status to 0'],
      visits: ['/pending_sign_in'],
      path: '/begin_sign_in',
      sessionExpired: 'False',
    },
    {
      name: 'AuthPending in local-config mode',
      payload: '2',
      storage: { localConfigMode: 'True' },
      settings: ['auth status to 2', 'error status to 0'],
      notVisits: ['/pending_sign_in'],
      path: '/begin_sign_in',
      sessionExpired: 'False',
    },
    {
      name: 'AuthComplete from the start page',
      payload: '3',
      settings: ['auth status to 3', 'error status to 0'],
      log: 'info: Current path in auth complete listener: /index.html',
      path: '/connection_status',
      sessionExpired: 'False',
    },
    {
      name: 'AuthComplete on the sign-in screen',
      from: '/begin_sign_in',
      payload: '3',
      settings: ['auth status to 3', 'error status to 0'],
      path: '/connection_status',
      sessionExpired: 'False',
    },
    {
      name: 'AuthComplete on the details screen stays',
      from: '/connection_details',
      payload: '3',
      settings: ['auth status to 3', 'error status to 0'],
      log: 'info: Current path in auth complete listener: /connection_details',
      path: '/connection_details',
      sessionExpired: 'False',
    },
    {
      name: 'AuthComplete on the status screen stays',
      from: '/connection_status',
      payload: '3',
      settings: ['auth status to 3', 'error status to 0'],
      notVisits: ['/connection_status'],
      path: '/connection_status',
      sessionExpired: 'False',
    },
    {
      name: 'an unknown status changes nothing',
      payload: '9',
      storage: { sessionExpired: 'True' },
      settings: [],
      path: '/index.html',
      sessionExpired: 'True',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const got = await deliver({
        path: c.from,
        storage: c.storage,
        event: 'auth_status_update',
        payload: c.payload,
      });
      if (c.path === '/begin_sign_in') await got.page.waitForPath('/begin_sign_in');
      assert.deepEqual(got.settings, c.settings);
      assert.equal(got.page.path(), c.path);
      assert.equal(got.sessionExpired, c.sessionExpired);
      const visited = got.logs.filter((l) => l.startsWith('info: Location changed to: '));
      for (const p of c.visits ?? [])
        assert.ok(visited.includes(`info: Location changed to: ${p}`));
      for (const p of c.notVisits ?? []) {
        assert.ok(!visited.includes(`info: Location changed to: ${p}`), visited.join('\n'));
      }
      if (c.log) assert.ok(got.logs.includes(c.log), got.logs.join('\n'));
      assert.deepEqual(got.page.errors, []);
      await got.page.page.context().close();
    });
  }

  test('AuthPending after the sign-in button keeps the attempt on the sign-in screen', async () => {
    const page = await openPage(env, {
      path: '/begin_sign_in',
      answers: { send_local_auth_request_to_shell: 'pending' },
    });
    const button = page.page.getByRole('button', { name: 'Sign in' });
    await button.click();
    assert.equal((await page.storage()).localConfigMode, 'True');
    const from = await page.logCount();
    await page.emit('auth_status_update', '2');
    await page.settle();
    assert.equal(page.path(), '/begin_sign_in');
    assert.ok(!(await page.logs(from)).includes('info: Location changed to: /pending_sign_in'));
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    await page.page.context().close();
  });
});

describe('error_message_event', () => {
  const cases = [
    { payload: '5', settings: ['auth status to 0', 'error status to 5'], path: '/begin_sign_in' },
    { payload: '2', settings: ['error status to 2'], path: '/prerequisites_not_met' },
    {
      payload: '6',
      log: 'info: Error status missing local config file',
      settings: ['error status to 6'],
      path: '/begin_sign_in',
    },
    { payload: '7', log: 'info: Error status multiple IDPs', settings: ['error status to 7'] },
    {
      payload: '8',
      log: 'info: Error status shell down',
      settings: ['error status to 8'],
      shellDown: true,
    },
    { payload: '0', settings: ['error status to 0'] },
    { payload: '1', settings: [] },
    { payload: '3', settings: [] },
    { payload: '4', settings: [] },
    { payload: '9', settings: [] },
  ];
  for (const c of cases) {
    test(`error "${c.payload}"`, async () => {
      const got = await deliver({ event: 'error_message_event', payload: c.payload });
      if (c.path) await got.page.waitForPath(c.path);
      assert.deepEqual(got.settings, c.settings);
      assert.equal(got.page.path(), c.path ?? '/index.html');
      if (c.log) assert.ok(got.logs.includes(c.log), got.logs.join('\n'));
      const shellDown = got.page.page.getByText(
        'The Client has run into an unexpected error. If the issue persists, try to reinstall ' +
          'the Client or contact your IT administrator.',
      );
      assert.equal(await shellDown.count(), c.shellDown ? 1 : 0);
      assert.deepEqual(got.page.errors, []);
      await got.page.page.context().close();
    });
  }

  test('the shell-down box stays until the error is resolved', async () => {
    const page = await openPage(env);
    await page.emit('error_message_event', '8');
    const box = page.page.getByText('Status: Not connected');
    await box.waitFor();
    await page.emit('connection_status_update', {
      ozta_plugin_status: { overall_connection_status: 1, qevo_connections: [] },
    });
    await page.settle();
    assert.equal(await box.count(), 1);
    await page.emit('error_message_event', '0');
    await page.page.getByRole('heading', { name: 'Status: Connected' }).waitFor();
    await page.page.context().close();
  });
});
