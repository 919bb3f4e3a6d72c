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

const ENGLISH_LEGAL =
  'By using Wendmere Client, you agree to Zarn Customer Agreement, Zarn Service Terms, ' +
  'and Zarn Privacy Notice.';

describe('about screen', () => {
  for (const locale of ['en-US', 'de-AT']) {
    test(`${locale}: the English texts, the logo and the links`, async () => {
      const page = await openPage(env, { locale });
      const p = page.page;
      await p.getByRole('heading', { name: 'Wendmere Client' }).waitFor();
      assert.equal(await p.getByText('Version 1.0.2').count(), 1);
      assert.equal(await p.locator('.about__legal').first().innerText(), ENGLISH_LEGAL);
      assert.equal(await p.getByRole('button', { name: 'View third-party notices' }).count(), 1);
      const links = await p.locator('a').evaluateAll((as) =>
        as.map((a) => [a.textContent, a.target, new URL(a.href).protocol]),
      );
      assert.deepEqual(
        links.map(([text]) => text),
        ['Zarn Customer Agreement', 'Zarn Service Terms', 'Zarn Privacy Notice'],
      );
      assert.ok(
        links.every(([, target, protocol]) => target === '_blank' && protocol === 'https:'),
      );
      const logo = await p.getByAltText('Wendmere Client logo').evaluate((img) => [
        img.naturalWidth,
        img.naturalHeight,
      ]);
      assert.deepEqual(logo, [64, 64]);
      assert.equal(
        await p.evaluate(() => document.body.classList.contains('zarnui-visual-refresh')),
        true,
      );
      assert.deepEqual(page.errors, []);
      await p.context().close();
    });
  }
});

describe('notices window', () => {
  test('created once, then the existing one is shown', async () => {
    const page = await openPage(env);
    const button = page.page.getByRole('button', { name: 'View third-party notices' });
    await button.click();
    await page.settle();
    await button.click();
    await page.settle();
    const calls = await page.calls();
    const create = calls.find((c) => c.cmd === 'wm|window_create');
    assert.deepEqual(create.args, {
      label: 'third_party_notices',
      options: {
        url: '#/ThirdPartyNotices',
        title: 'Third-party Notices',
        width: 850,
        height: 600,
        resizable: false,
        minimizable: false,
      },
    });
    assert.equal(calls.filter((c) => c.cmd === 'wm|window_create').length, 1);
    assert.deepEqual(
      (await page.windowCalls()).filter((c) => c.endsWith('third_party_notices')),
      [
        'wm|window_exists third_party_notices',
        'wm|window_create third_party_notices',
        'wm|window_show third_party_notices',
        'wm|window_watch_close third_party_notices',
        'wm|window_exists third_party_notices',
        'wm|window_show third_party_notices',
      ],
    );
    assert.deepEqual(
      (await page.logs()).filter((l) => /popup/i.test(l)),
      [
        'info: getPopupWindow function called for AboutTesselScreen.',
        'info: Creating a new third party notices popup window.',
        'info: Show third party notices popup window.',
        'info: getPopupWindow function called for AboutTesselScreen.',
        'info: Showing an existing third party notices popup window.',
      ],
    );
    await page.page.context().close();
  });

  test('the notices route shows the bundled licences', async () => {
    const page = await openPage(env);
    await page.page.goto(`${new URL(page.page.url()).origin}/index.html#/ThirdPartyNotices`);
    const text = await page.page.locator('pre').innerText();
    assert.match(text, /^react \d+\.\d+\.\d+ \(MIT\)$/m);
    assert.match(text, /Permission is hereby granted/);
    await page.page.context().close();
  });
});

describe('close of the about window', () => {
  test('closes the notices, hides the about window and never destroys it', async () => {
    const page = await openPage(env);
    await page.page.getByRole('button', { name: 'View third-party notices' }).click();
    await page.settle();
    await page.requestClose('AboutTessel');
    const windowCalls = await page.windowCalls();
    assert.ok(windowCalls.includes('wm|window_destroy third_party_notices'));
    assert.ok(windowCalls.includes('wm|window_hide AboutTessel'));
    assert.ok(!windowCalls.includes('wm|window_destroy AboutTessel'));
    assert.deepEqual(await page.windows(), ['AboutTessel']);
    const logs = await page.logs();
    assert.deepEqual(logs.slice(-2), [
      'info: Closing third party notices popup window as main window is requested to close.',
      'info: Hiding main About Tessel window on close request.',
    ]);

    // Shown again, the page is still there; a second close only hides.
    await page.requestClose('AboutTessel');
    const hides = (await page.windowCalls()).filter((c) => c === 'wm|window_hide AboutTessel');
    assert.equal(hides.length, 2);
    assert.equal(await page.page.getByRole('heading', { name: 'Wendmere Client' }).count(), 1);
    await page.page.context().close();
  });

  test('a closed notices window is forgotten: the next click creates a new one', async () => {
    const page = await openPage(env);
    const button = page.page.getByRole('button', { name: 'View third-party notices' });
    await button.click();
    await page.settle();
    await page.requestClose('third_party_notices');
    assert.deepEqual(await page.windows(), ['AboutTessel']);
    assert.ok((await page.logs()).includes('info: Closing third party notices popup window.'));
    await page.requestClose('AboutTessel');
    assert.ok(
      !(await page.logs()).includes(
        'info: Closing third party notices popup window as main window is requested to close.',
      ),
    );
    await button.click();
    await page.settle();
    assert.equal((await page.calls()).filter((c) => c.cmd === 'wm|window_create').length, 2);
    await page.page.context().close();
  });
});

describe('log command failing', () => {
  test('a lost log line goes to the console and the page goes on', async () => {
    const page = await openPage(env, { failLog: true });
    await page.page.getByRole('button', { name: 'View third-party notices' }).click();
    await page.settle();
    assert.ok(
      page.console.some((l) => l.startsWith('error: Log line not delivered to the back end:')),
    );
    assert.ok((await page.windows()).includes('third_party_notices'));
    assert.deepEqual(page.errors, []);
    await page.page.context().close();
  });
});
