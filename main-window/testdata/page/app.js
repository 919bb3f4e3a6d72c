// The main window's test page: logs every back-end event and the outcome of a fixed table of
// commands through log_from_js, as lines the process tests read:
//   [JS] event <name> <payload as JSON>
//   [JS] call <label> / reply <label> <value as JSON> / rejected <label> <reason>
const wm = window.__WM__;
const out = document.getElementById('out');

function log(message) {
  out.textContent += message + '\n';
  return wm.invoke('log_from_js', { level: 'info', message });
}

const EVENTS = ['connection_status_update', 'auth_status_update',
  'archive_generation_status_update', 'error_message_event', 'open_auth_link'];

// Label, command, arguments; run one after the other.
const COMMANDS = [
  ['initial-system-check', 'send_initial_system_check_request', {}],
  ['connection-status', 'send_connection_status_request', {}],
  ['magic', 'send_magic_string_to_shell', { token: '  abc  ' }],
  ['magic-spaces', 'send_magic_string_to_shell', { token: '    ' }],
  ['magic-missing', 'send_magic_string_to_shell', {}],
  ['unknown', 'send_auth_code_message', {}],
  ['local-auth', 'send_local_auth_request_to_shell', {}],
  ['auth-status', 'send_auth_status_request', {}],
  ['archive', 'send_archive_generate_initiate_message', {}],
  ['disconnect', 'send_disconnect_request_to_shell', {}],
  ['log-debug', 'log_from_js', { level: 'debug', message: 'not written' }],
];

async function start() {
  for (const name of EVENTS) {
    await wm.listen(name, (e) => log(`event ${name} ${JSON.stringify(e.payload)}`));
  }
  await log('listening');
  await log(`size ${window.innerWidth}x${window.innerHeight}`);
  for (const [label, command, args] of COMMANDS) {
    await log(`call ${label}`);
    try {
      const value = await wm.invoke(command, args);
      await log(`reply ${label} ${JSON.stringify(value === undefined ? null : value)}`);
    } catch (e) {
      await log(`rejected ${label} ${String(e)}`);
    }
  }
  await log('done');
}

start();
