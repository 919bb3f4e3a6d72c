import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { APP_LOADING_MS, SIGN_IN_MS, connectionStatus, launch, openPage } from './harness.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.browser.close();
});

const SHELL_DOWN =
  'The Client has run into an unexpected error. If the issue persists, try to reinstall the ' +
  'Client or contact your IT administrator.';
const TIMED_OUT = 'info: Performing app loading time out steps';

async function heading(page) {
  return page.page.getByRole('heading').first().textContent();
}

describe('app-loading timer', () => {
  const cases = [
    {
      name: 'no status at all: the shell-down box',
      steps: [],
      fired: true,
      shellDown: true,
    },
    {
      name: 'a Connecting update does not cancel it, and the box still shows',
      steps: [{ status: 3 }],
      fired: true,
      shellDown: true,
    },
    {
      name: 'Connecting arrived before the timer started: Not connected',
      // The status arrives on the sign-in screen; AuthComplete then shows the status screen.
      path: '/begin_sign_in',
      steps: [{ status: 3 }, { auth: '3' }],
      fired: true,
      heading: 'Status: Not connected',
      setting: 'OZTA overall connection status to 0',
    },
    {
      name: 'a change cancels it, and no second timer starts',
      steps: [{ status: 1 }, { status: 0 }],
      fired: false,
      heading: 'Status: Not connected',
    },
    {
      name: 'leaving the screen cancels it',
      steps: [{ auth: '0' }],
      fired: false,
    },
    {
      name: 'started away from Connected on a shown screen: it fires and changes nothing',
      path: '/connection_details',
      steps: [{ status: 1 }, { click: 'Back' }, { status: 2 }],
      startsAtStep: 3,
      fired: true,
      heading: 'Status: Limited connectivity',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await openPage(env, { clock: true, path: c.path });
      for (const step of c.steps) {
        if (step.status !== undefined) {
          await page.emit('connection_status_update', connectionStatus(step.status));
        } else if (step.auth) {
          await page.emit('auth_status_update', step.auth);
        } else {
          await page.page.getByRole('button', { name: step.click }).click();
        }
        await page.settle();
        await page.page.clock.runFor(1000);
      }
      const from = await page.logCount();
      // Each step took a second; the timer started at load or during step `startsAtStep`.
      const running = c.startsAtStep ? c.steps.length - c.startsAtStep + 1 : c.steps.length;
      await page.page.clock.runFor(APP_LOADING_MS - running * 1000 - 1000);
      assert.ok(!(await page.logs(from)).includes(TIMED_OUT), 'fired early');
      await page.page.clock.runFor(1000 + 1000);
      await page.settle();
      const logs = await page.logs(from);
      assert.equal(logs.includes(TIMED_OUT), c.fired);
      assert.equal(await page.page.getByText(SHELL_DOWN).count(), c.shellDown ? 1 : 0);
      if (c.heading) assert.equal(await heading(page), c.heading);
      if (c.setting) assert.ok((await page.settings(from)).includes(c.setting));
      assert.deepEqual(page.errors, []);
      await page.page.context().close();
    });
  }
});

describe('begin sign-in screen', () => {
  const SIGN_IN_TIMEOUT = ['Attempt expired', 'Please try signing in again.'];
  const EXPIRED = ['Your session has expired', 'Please sign in again to continue.'];
  const MISSING_CONFIG = [
    'Sign in attempt failed',
    'Client config file is either missing or invalid. Please add a valid client config file in ' +
      'the correct folder and try signing-in again.',
  ];
  const MULTIPLE_IDPS = [
    'Sign in attempt failed',
    'Multiple config files with different user trust provider settings detected. Please ensure ' +
      'all config files use consistent user trust provider settings or contact your IT ' +
      'administrator for assistance.',
  ];

  async function box(page) {
    const alert = page.page.getByRole('alert');
    if ((await alert.count()) === 0) return null;
    return [
      await alert.locator('.zk-alert__heading').textContent(),
      await alert.locator('.zk-alert__content').textContent(),
    ];
  }

  async function signInScreen(options, events = []) {
    const page = await openPage(env, {
      clock: true,
      answers: { send_local_auth_request_to_shell: 'pending' },
      ...options,
    });
    for (const [event, payload] of events) await page.emit(event, payload);
    await page.waitForPath('/begin_sign_in');
    await page.settle();
    return page;
  }

  const shown = [
    { name: 'nothing recorded', box: null },
    { name: 'expired', events: [['auth_status_update', '1']], box: EXPIRED },
    {
      name: 'a recorded time-out wins over an expired session',
      storage: { signInTimeout: 'True', sessionExpired: 'True' },
      box: SIGN_IN_TIMEOUT,
    },
    { name: 'error "6"', events: [['error_message_event', '6']], box: MISSING_CONFIG },
    { name: 'another error ("5")', events: [['error_message_event', '5']], box: MULTIPLE_IDPS },
  ];
  for (const c of shown) {
    test(`box when shown: ${c.name}`, async () => {
      const page = await signInScreen(
        { path: c.events ? '/index.html' : '/begin_sign_in', storage: c.storage },
        c.events,
      );
      assert.deepEqual(await box(page), c.box);
      const stored = await page.storage();
      assert.equal(stored.signInTimeout, 'False');
      assert.equal(stored.localConfigMode, 'False');
      assert.equal(stored.appLoadingTimeOut, 'False');
      await page.page.context().close();
    });
  }

  test('the time-out ends the attempt and shows "Attempt expired"', async () => {
    const page = await signInScreen({ path: '/begin_sign_in' });
    const button = page.page.getByRole('button', { name: 'Sign in' });
    await button.click();
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    assert.ok((await page.logs()).includes('info: User clicked local config button'));
    assert.ok((await page.commands()).includes('send_local_auth_request_to_shell'));
    assert.deepEqual(
      [(await page.storage()).localConfigMode, (await page.storage()).signInTimeout],
      ['True', 'False'],
    );
    await page.page.clock.runFor(SIGN_IN_MS - 1000);
    assert.equal(await box(page), null);
    await page.page.clock.runFor(2000);
    await page.settle();
    assert.deepEqual(await box(page), SIGN_IN_TIMEOUT);
    assert.ok(page.console.includes('Performing sign in time out steps'));
    assert.equal(await button.getAttribute('aria-busy'), null);
    const stored = await page.storage();
    assert.deepEqual([stored.signInTimeout, stored.sessionExpired], ['True', 'False']);
    await page.page.context().close();
  });

  const clicks = [
    {
      name: 'clears an expired session and runs the attempt',
      events: [['auth_status_update', '1']],
      box: null,
      busy: true,
      settings: [],
    },
    {
      name: 'resets error "6" and runs the attempt',
      events: [['error_message_event', '6']],
      box: null,
      busy: true,
      settings: ['error status to 0'],
    },
    {
      name: 'keeps error "5": the attempt ends at once, the request still goes out',
      events: [['error_message_event', '5']],
      box: MULTIPLE_IDPS,
      busy: false,
      settings: [],
    },
    {
      name: 'a rejected request ends the busy mark',
      events: [['auth_status_update', '0']],
      answers: { send_local_auth_request_to_shell: { ok: false, error: 'no stream' } },
      box: null,
      busy: false,
      settings: [],
      log:
        'error: Error: Failed to get a valid message for send_local_auth_request_to_shell from ' +
        'server due to error: ',
    },
  ];
  for (const c of clicks) {
    test(`sign-in click ${c.name}`, async () => {
      const page = await signInScreen({ answers: c.answers ?? {} }, c.events);
      if (!c.answers) await page.answer('send_local_auth_request_to_shell', 'pending');
      const from = await page.logCount();
      await page.page.getByRole('button', { name: 'Sign in' }).click();
      await page.settle();
      assert.deepEqual(await box(page), c.box);
      const button = page.page.getByRole('button', { name: 'Sign in' });
      assert.equal(await button.getAttribute('aria-busy'), c.busy ? 'true' : null);
      assert.deepEqual(
        (await page.settings(from)).filter((s) => s.startsWith('error')),
        c.settings,
      );
      assert.ok((await page.commands()).includes('send_local_auth_request_to_shell'));
      if (c.log) assert.ok((await page.logs(from)).includes(c.log));
      const stored = await page.storage();
      assert.deepEqual([stored.sessionExpired, stored.signInTimeout], ['False', 'False']);
      await page.page.context().close();
    });
  }

  test('an error during the attempt ends it and cancels its timer', async () => {
    const page = await signInScreen({ path: '/begin_sign_in' });
    const button = page.page.getByRole('button', { name: 'Sign in' });
    await button.click();
    await page.emit('error_message_event', '7');
    await page.settle();
    assert.equal(await button.getAttribute('aria-busy'), null);
    assert.deepEqual(await box(page), MULTIPLE_IDPS);
    await page.page.clock.runFor(SIGN_IN_MS + 1000);
    assert.ok(!page.console.includes('Performing sign in time out steps'));
    await page.page.context().close();
  });
});
