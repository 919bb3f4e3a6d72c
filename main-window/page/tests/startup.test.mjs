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

describe('listeners', () => {
  test('the program hears of each event the page listens for, once', async () => {
    const page = await openPage(env);
    await page.page.getByRole('heading', { name: 'Status: Connecting' }).waitFor();
    const told = (await page.calls()).filter((c) => c.cmd === 'wm|listen').map((c) => c.args);
    assert.deepEqual(
      told,
      [
        'open_auth_link',
        'auth_status_update',
        'connection_status_update',
        'archive_generation_status_update',
        'error_message_event',
      ].map((event) => ({ event, on: true })),
    );
    await page.page.context().close();
  });
});

describe('page log lines', () => {
  test('carry at most 4096 bytes of a payload, cut at a character with the marker', async () => {
    const page = await openPage(env);
    const from = await page.logCount();
    // 3 MiB of two-byte characters.
    const payload = connectionStatus(1, [['q-1', '\u00e9'.repeat(1536 * 1024), 1]]);
    await page.emit('connection_status_update', payload);
    await page.page.getByRole('heading', { name: 'Status: Connected' }).waitFor();
    await page.settle();
    const logs = (await page.logs(from)).filter((line) => line.includes('\u00e9\u00e9'));
    assert.ok(logs.length >= 3, logs.join('\n').slice(0, 2000));
    assert.ok(logs.reduce((sum, line) => sum + Buffer.byteLength(line), 0) < 64 * 1024);
    const prefix = 'info: Received connection_status_update event with payload: ';
    const received = logs.find((line) => line.startsWith(prefix));
    const marked = /^(.*)\.\.\.\[(\d+) more bytes\]$/s;
    const [, kept, more] = received.slice(prefix.length).match(marked);
    const whole = JSON.stringify(payload);
    assert.ok(whole.startsWith(kept));
    const keptBytes = Buffer.byteLength(kept);
    assert.ok(keptBytes <= 4096 && keptBytes > 4096 - 2, `${keptBytes}`);
    assert.equal(Number(more), Buffer.byteLength(whole) - keptBytes);
    await page.page.context().close();
  });
});

describe('rejected calls', () => {
  test('a rejected command is an error line with its prefix; a lost log line a console line', async () => {
    const no = { ok: false, error: 'no stream' };
    const page = await openPage(env, {
      answers: {
        send_initial_system_check_request: no,
        send_connection_status_request: no,
        send_disconnect_request_to_shell: no,
      },
    });
    await page.emit('connection_status_update', connectionStatus(1));
    await page.page.getByRole('button', { name: 'Sign out' }).click();
    await page.settle();
    const failure = (c) => `Failed to get a valid message for ${c} from server due to error: `;
    assert.deepEqual(
      (await page.logs()).filter((line) => line.startsWith('error: ')),
      [
        `error: Error: ${failure('send_initial_system_check_request')}`,
        `error: Error: ${failure('send_connection_status_request')}`,
        'error: Error: Failed to send disconnect request to shell',
      ],
    );
    await page.answer('log_from_js', no);
    await page.emit('auth_status_update', '0');
    await page.waitForPath('/begin_sign_in');
    assert.ok(page.errors.some((e) => e.startsWith('Log line not delivered to the back end:')));
    await page.page.context().close();
  });
});

describe('connection_status_update', () => {
  test('keys become camelCase, inside the region array too', async () => {
    const page = await openPage(env);
    const from = await page.logCount();
    await page.emit('connection_status_update', {
      ozta_plugin_status: {
        overall_connection_status: 2,
        qevo_connections: [
          { qevo_id: 'q-1', region: 'us_east_1', qevo_connection_status: 1, extra_field: null },
        ],
      },
    });
    await page.settle();
    const camel = {
      overallConnectionStatus: 2,
      qevoConnections: [
        { qevoId: 'q-1', region: 'us_east_1', qevoConnectionStatus: 1, extraField: null },
      ],
    };
    const logs = await page.logs(from);
    assert.ok(
      logs.includes(
        `info: Transformed connection status payload: ${JSON.stringify({ oztaPluginStatus: camel })}`,
      ),
      logs.join('\n'),
    );
    assert.deepEqual(await page.settings(from), [
      'initial connecting to false',
      `OZTA connection status to ${JSON.stringify(camel)}`,
    ]);
    await page.page.getByRole('heading', { name: 'Status: Limited connectivity' }).waitFor();
    await page.page.context().close();
  });

  test('a null status leaves the page usable', async () => {
    const page = await openPage(env);
    await page.emit('connection_status_update', { ozta_plugin_status: null });
    await page.page.getByRole('heading', { name: 'Status: Not connected' }).waitFor();
    await page.page.getByRole('button', { name: 'Show connection details' }).click();
    await page.page.getByText('No corporate applications available.').waitFor();
    await page.page.getByRole('button', { name: 'Back' }).click();
    await page.emit('connection_status_update', connectionStatus(1));
    await page.page.getByRole('heading', { name: 'Status: Connected' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.page.context().close();
  });
});

describe('other events', () => {
  test('open_auth_link hands the link to the shell', async () => {
    const page = await openPage(env);
    await page.emit('open_auth_link', 'https://sign-in.example/start?x=1');
    await page.settle();
    const opened = (await page.calls()).filter((c) => c.cmd === 'wm|open_link');
    assert.deepEqual(opened, [
      { cmd: 'wm|open_link', args: { url: 'https://sign-in.example/start?x=1' } },
    ]);
    await page.page.context().close();
  });

  test('a handler that throws is logged and the listener keeps working', async () => {
    const page = await openPage(env);
    const from = await page.logCount();
    // Too deep to convert or print.
    await page.page.evaluate(() => {
      let deep = [];
      for (let i = 0; i < 1000000; ++i) deep = [deep];
      window.__WM_DISPATCH__('connection_status_update', { ozta_plugin_status: deep });
    });
    await page.emit('connection_status_update', connectionStatus(1));
    await page.page.getByRole('heading', { name: 'Status: Connected' }).waitFor();
    const logs = await page.logs(from);
    assert.ok(logs.some((l) => l.startsWith('error: Failed to listen for plugin status: ')));
    await page.page.context().close();
  });
});

describe('translations', () => {
  const cases = [
    { locale: 'de-DE', status: 'Status: Verbindung wird hergestellt', button: 'Anmelden' },
    { locale: 'de-AT', status: 'Status: Connecting', button: 'Sign in' },
    { locale: null, status: 'Status: Connecting', button: 'Sign in' },
  ];
  for (const c of cases) {
    test(`system locale ${c.locale}`, async () => {
      const page = await openPage(env, { locale: c.locale });
      await page.page.getByRole('heading', { name: c.status }).waitFor();
      await page.emit('auth_status_update', '0');
      await page.page.getByRole('button', { name: c.button }).waitFor();
      // Keys the locale lacks fall back to English one by one.
      await page.page
        .getByText('Sign in to securely access your corporate applications and resources.')
        .waitFor();
      await page.page.context().close();
    });
  }

  test('the first screen does not wait for the locale answer, and switches texts after it', async () => {
    // openPage returns once the page asked for the status, which it does after its first render.
    const page = await openPage(env, { locale: { held: 'de-DE' } });
    await page.page.getByRole('heading', { name: 'Status: Connecting' }).waitFor();
    await page.page.evaluate(() => window.__wmAnswerLocale());
    await page.page.getByRole('heading', { name: 'Status: Verbindung wird hergestellt' }).waitFor();
    await page.emit('auth_status_update', '0');
    await page.page.getByRole('button', { name: 'Anmelden' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.page.context().close();
  });
});
