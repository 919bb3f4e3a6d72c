// The pages reach the back end only through the window shell's bridge script, which puts
// window.__WM__ in place before any page script runs.

function shell() {
  const wm = window.__WM__;
  if (!wm) throw new Error('the window shell bridge is not available');
  return wm;
}

// Resolves with the command's result; rejects with the back end's reason (usually plain text).
export function invoke(command, args) {
  try {
    return shell().invoke(command, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

// `handler` gets { event, payload }. Resolves with a function that stops listening.
export function listen(event, handler) {
  try {
    return shell().listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

// The system locale ("de-DE"), or null when the system names none or the shell cannot tell.
export async function systemLocale() {
  try {
    const locale = await shell().locale();
    return typeof locale === 'string' && locale !== '' ? locale : null;
  } catch {
    return null;
  }
}

// The window shell's window API: current(), get(label) (null when there is none) and
// create(label, options); each window has show, hide, setFocus, close and onCloseRequested.
export function windows() {
  return shell().window;
}

// Opens a link in the user's default handler; the shell refuses links outside its scope.
export function openLink(url) {
  try {
    return shell().openLink(url);
  } catch (e) {
    return Promise.reject(e);
  }
}

// How many bytes of one logged value (a payload, an error) a page log line carries.
export const LOG_VALUE_BOUND = 4096;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// `text` when its UTF-8 form fits in `bound` bytes; otherwise its start, cut at a character
// boundary, and the marker "...[N more bytes]", as the program's own log lines are cut.
export function cutText(text, bound = LOG_VALUE_BOUND) {
  // At most three bytes per UTF-16 unit: short texts need no encoding.
  if (text.length * 3 <= bound) return text;
  const bytes = encoder.encode(text);
  if (bytes.length <= bound) return text;
  let end = bound;
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end -= 1;
  return `${decoder.decode(bytes.subarray(0, end))}...[${bytes.length - end} more bytes]`;
}

// Page log lines go into the program's log through `command`; the page never waits for them.
// Each part is cut to LOG_VALUE_BOUND bytes: payloads come from outside and may be huge.
export function createLog(command = 'log_from_js') {
  function write(level, parts) {
    const message = parts.map((part) => cutText(String(part))).join('');
    invoke(command, { level, message }).catch((e) => {
      console.error('Log line not delivered to the back end:', e);
    });
  }
  return {
    logInfo: (...parts) => write('info', parts),
    logError: (...parts) => write('error', parts),
  };
}
