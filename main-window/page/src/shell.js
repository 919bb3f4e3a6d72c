// Command wrappers and log functions over the window shell's bridge.
import { createLog, invoke } from '@wendmere/page-kit/bridge';
import { COMMANDS } from './constants.js';

export const { logInfo, logError } = createLog(COMMANDS.LOG_FROM_JS);

// The back end rejects with plain text, so in practice the error is the prefix alone.
async function call(command, args, prefix) {
  try {
    return await invoke(command, args);
  } catch (e) {
    throw new Error(prefix + (e instanceof Error ? e.message : ''));
  }
}

function failure(command) {
  return `Failed to get a valid message for ${command} from server due to error: `;
}

export function sendMagicString(token) {
  return call(COMMANDS.SEND_MAGIC_STRING, { token }, failure(COMMANDS.SEND_MAGIC_STRING));
}

export function sendLocalAuthRequest() {
  return call(COMMANDS.SEND_LOCAL_AUTH_REQUEST, {}, failure(COMMANDS.SEND_LOCAL_AUTH_REQUEST));
}

export function sendDisconnectRequest() {
  return call(COMMANDS.SEND_DISCONNECT_REQUEST, {}, 'Failed to send disconnect request to shell');
}

export function sendArchiveGenerateInitiate() {
  return call(
    COMMANDS.SEND_ARCHIVE_GENERATE_INITIATE,
    {},
    failure('archive_generate_initiate_message'),
  );
}

export function sendConnectionStatusRequest() {
  return call(
    COMMANDS.SEND_CONNECTION_STATUS_REQUEST,
    {},
    failure(COMMANDS.SEND_CONNECTION_STATUS_REQUEST),
  );
}

export function sendInitialSystemCheckRequest() {
  return call(
    COMMANDS.SEND_INITIAL_SYSTEM_CHECK_REQUEST,
    {},
    failure(COMMANDS.SEND_INITIAL_SYSTEM_CHECK_REQUEST),
  );
}
