import { createLog } from '@wendmere/page-kit/bridge';
import { LOG_FROM_JS } from './constants.js';

// A line the back end does not take goes to the console; the page goes on.
export const { logInfo, logError } = createLog(LOG_FROM_JS);
