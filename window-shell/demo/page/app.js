// The demo page: a few buttons over the shell's page API, and a self-test the GUI tests run.
const wm = window.__WM__;
const out = document.getElementById('out');

function show(text) {
  out.textContent += text + '\n';
}

function report(name, value) {
  return wm.invoke('report', { name, value: value === undefined ? null : value });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function failure(promise) {
  try {
    await promise;
    return { rejected: false };
  } catch (e) {
    return { rejected: true, type: typeof e, reason: e };
  }
}

async function selftestMain() {
  await report('size', { width: window.innerWidth, height: window.innerHeight });
  await report('echo', await wm.invoke('echo', { text: 'héllo "there"' }));
  await report('nope', await failure(wm.invoke('nope', {})));
  await report('echo-missing', await failure(wm.invoke('echo', {})));
  await report('echo-number', await failure(wm.invoke('echo', { text: 5 })));
  await report('locale', await wm.locale());

  // The page's policy allows its own origin only: no inline script, no outside fetch.
  const inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.body.appendChild(inline);
  const fetched = await failure(fetch('https://example.com/'));
  await report('csp', { inlineRan: window.inlineRan === true, fetchRejected: fetched.rejected });

  const popup = window.open('http://example.com/popup');
  await report('window-open', popup === null);
  const link = await failure(wm.openLink('javascript:alert(1)'));
  await report('open-link-javascript', link);

  // The second window says when it listens; then one event from the back end reaches both.
  await new Promise((resolve) => {
    wm.listen('second-ready', () => resolve());
    wm.window.create('second', { url: '#second', title: 'Second', width: 320, height: 200 });
  });
  await wm.invoke('ping_all');
  await sleep(300);
  // This page takes over the second window's close: it hides the window instead.
  const second = await wm.window.get('second');
  await second.onCloseRequested(async (event) => {
    event.preventDefault();
    await second.hide();
    await report('second-close-taken-over', true);
  });
  await report('navigate', location.href);
  // What a dropped file would do: navigate to it.
  location.href = 'file:///etc/hostname';
  await sleep(500);
  location.href = 'http://example.com/away';
  await sleep(1000);
  await report('still-here', location.href);
}

async function start() {
  requestAnimationFrame(() => requestAnimationFrame(() => report('painted')));
  document.getElementById('label').textContent = wm.label;
  document.getElementById('locale').textContent = String(await wm.locale());
  wm.listen('early', (e) => report('early', e.payload));
  wm.listen('ping', (e) => {
    show('ping ' + JSON.stringify(e.payload));
    report('ping', { keys: Object.keys(e.payload), payload: e.payload });
  });
  if (wm.label === 'second') {
    document.getElementById('title').textContent = 'Second window';
    await wm.emit('second-ready', { label: wm.label });
    return;
  }
  const mode = await wm.invoke('demo_mode');
  document.getElementById('echo').onclick = async () => show(await wm.invoke('echo', { text: 'hi' }));
  document.getElementById('ping').onclick = () => wm.invoke('ping_all');
  document.getElementById('second').onclick = async () => {
    const existing = await wm.window.get('second');
    if (existing) return existing.show();
    const win = await wm.window.create('second', { url: '#second', title: 'Second', width: 320, height: 200 });
    win.onCloseRequested(() => show('second window closing'));
  };
  document.getElementById('link').onclick = () =>
    wm.openLink('https://example.com/').catch((e) => show('refused: ' + e));
  document.getElementById('dialog').onclick = () => wm.invoke('dialog', { ok: 'Go ahead', cancel: 'Not now' });
  if (mode.links) {
    await report('open-link', await failure(wm.openLink('mailto:someone@example.com')));
    const rect = document.getElementById('doclink').getBoundingClientRect();
    await report('link-at', { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 });
  }
  if (mode.selftest) {
    try {
      await selftestMain();
    } catch (e) {
      await report('selftest-error', String(e));
    }
    await report('done', true);
  }
  await report('ready', mode);
}

start();
