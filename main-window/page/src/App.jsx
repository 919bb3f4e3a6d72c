import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { ROUTES } from './constants.js';
import BeginSignInScreen from './screens/BeginSignInScreen.jsx';
import ConnectionDetailsScreen from './screens/ConnectionDetailsScreen.jsx';
import ConnectionStatusScreen from './screens/ConnectionStatusScreen.jsx';
import NotEstablishedScreen from './screens/NotEstablishedScreen.jsx';
import PendingSignInScreen from './screens/PendingSignInScreen.jsx';
import PrerequisitesNotMetScreen from './screens/PrerequisitesNotMetScreen.jsx';
import { ShellStatusProvider } from './ShellStatusContext.jsx';

// The window opens on /index.html, which no route names: the fallback shows the status first.
export default function App() {
  return (
    <BrowserRouter>
      <ShellStatusProvider>
        <Routes>
          <Route path={ROUTES.CONNECTION_STATUS} element={<ConnectionStatusScreen />} />
          <Route path={ROUTES.CONNECTION_DETAILS} element={<ConnectionDetailsScreen />} />
          <Route path={ROUTES.BEGIN_SIGN_IN} element={<BeginSignInScreen />} />
          <Route path={ROUTES.PENDING_SIGN_IN} element={<PendingSignInScreen />} />
          <Route path={ROUTES.CONNECTION_NOT_ESTABLISHED} element={<NotEstablishedScreen />} />
          <Route path={ROUTES.PREREQUISITES_NOT_MET} element={<PrerequisitesNotMetScreen />} />
          <Route path="*" element={<ConnectionStatusScreen />} />
        </Routes>
      </ShellStatusProvider>
    </BrowserRouter>
  );
}
