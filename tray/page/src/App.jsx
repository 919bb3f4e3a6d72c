import { HashRouter, Route, Routes } from 'react-router-dom';
import { ROUTES } from './constants.js';
import AboutTesselScreen from './screens/AboutTesselScreen.jsx';
import ThirdPartyNoticesScreen from './screens/ThirdPartyNoticesScreen.jsx';

// Hash routes: the about window opens on index.html, the notices window on #/ThirdPartyNotices.
export default function App() {
  return (
    <HashRouter>
      <Routes>
        <Route path={ROUTES.ABOUT} element={<AboutTesselScreen />} />
        <Route path={ROUTES.NOTICES} element={<ThirdPartyNoticesScreen />} />
        <Route path="*" element={<AboutTesselScreen />} />
      </Routes>
    </HashRouter>
  );
}
