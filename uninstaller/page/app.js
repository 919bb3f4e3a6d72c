// The uninstaller's page draws nothing: once loaded, it asks the back end to start the
// uninstallation, which shows its own dialogs.

// Module-wide: a second mount of the page must not ask again.
let triggered = false;

export function mount(wm) {
  if (triggered) return;
  triggered = true;
  wm.invoke('trigger_uninstall').catch((e) => console.error('Error during uninstallation:', e));
}

async function start(wm) {
  let locale = null;
  try {
    locale = await wm.locale();
  } catch (e) {
    console.error(e);
  }
  document.documentElement.lang = locale || 'en-US';
  mount(wm);
}

if (typeof window !== 'undefined' && window.__WM__) start(window.__WM__);
