import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
} from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { CONNECTION_STATUS, ERRORS, OVERALL_STATUS } from './constants.js';
import { startShell } from './listeners.js';
import { logInfo } from './shell.js';

const ShellStatusContext = createContext(null);

export function useShellStatus() {
  return useContext(ShellStatusContext);
}

const INITIAL_CONNECTION_STATUS = {
  overallConnectionStatus: OVERALL_STATUS.CONNECTING,
  qevoConnections: [],
};
const DEVICE_ID_PLACEHOLDER = 'x'.repeat(26);

const asIs = (value) => value;

// State whose setter logs `label` and the new value.
function useLoggedState(initial, label, show = asIs) {
  const [value, setValue] = useState(initial);
  const set = useCallback(
    (next) => {
      logInfo(label, show(next));
      setValue(next);
    },
    [label, show],
  );
  return [value, set];
}

// The overall status the screens show: a missing or unknown status counts as not connected.
export function overallOf(status) {
  const value = status?.overallConnectionStatus;
  return Object.values(OVERALL_STATUS).includes(value) ? value : OVERALL_STATUS.NOT_CONNECTED;
}

export function connectionsOf(status) {
  return Array.isArray(status?.qevoConnections) ? status.qevoConnections : [];
}

export function isKnownConnectionStatus(value) {
  return Object.values(CONNECTION_STATUS).includes(value);
}

export function ShellStatusProvider({ children }) {
  const navigate = useNavigate();
  const location = useLocation();

  const [magicString, setMagicString] = useLoggedState('', 'Setting magic string to ');
  const [initialConnecting, setInitialConnecting] = useLoggedState(
    true,
    'Setting initial connecting to ',
  );
  const [oztaConnectionStatus, setConnectionStatus] = useState(INITIAL_CONNECTION_STATUS);
  const setOztaConnectionStatus = useCallback((status) => {
    logInfo('Setting OZTA connection status to ', JSON.stringify(status));
    setConnectionStatus(status);
  }, []);
  const setOverallConnectionStatus = useCallback((overall) => {
    logInfo('Setting OZTA overall connection status to ', overall);
    setConnectionStatus((previous) => ({
      qevoConnections: [],
      ...previous,
      overallConnectionStatus: overall,
    }));
  }, []);
  const [deviceID, setDeviceID] = useLoggedState(DEVICE_ID_PLACEHOLDER, 'Setting Device ID to ');
  const [authStatus, setAuthStatus] = useLoggedState(null, 'Setting auth status to ');
  const [archiveButtonLoading, setArchiveButtonLoading] = useLoggedState(
    false,
    'Setting archive button loading to ',
  );
  const [error, setError] = useLoggedState(ERRORS.RESOLVED, 'Setting error status to ');

  const path = useRef(location.pathname);
  const actions = useRef(null);
  actions.current = {
    navigate,
    path: () => path.current,
    setInitialConnecting,
    setOztaConnectionStatus,
    setAuthStatus,
    setArchiveButtonLoading,
    setError,
  };

  useEffect(() => {
    path.current = location.pathname;
    logInfo('Location changed to: ', location.pathname);
  }, [location.pathname]);

  useEffect(() => {
    startShell(actions);
    // The listeners live as long as the page.
    return () => logInfo('Attempting to unmount listeners');
  }, []);

  const fields = {
    magicString,
    setMagicString,
    initialConnecting,
    setInitialConnecting,
    oztaConnectionStatus,
    setOztaConnectionStatus,
    setOverallConnectionStatus,
    deviceID,
    setDeviceID,
    authStatus,
    setAuthStatus,
    archiveButtonLoading,
    setArchiveButtonLoading,
    error,
    setError,
  };
  // A new value only when a field changed, so the screens do not render for nothing.
  const value = useMemo(() => fields, Object.values(fields));

  return <ShellStatusContext.Provider value={value}>{children}</ShellStatusContext.Provider>;
}
