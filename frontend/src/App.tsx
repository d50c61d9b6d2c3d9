import { useEffect, useRef } from 'react';
import { observer } from 'mobx-react-lite';
import { BrowserRouter, Route, Routes } from 'react-router';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider } from '@mui/material/styles';
import { loadAppVersion } from './appVersion';
import { InformerBanner } from './components/InformerBanner';
import { useInjection } from './di/ContainerContext';
import { TYPES } from './di/types';
import { AuthSuccessScreen } from './screens/AuthSuccessScreen';
import { HomeRoute } from './screens/HomeRoute';
import { SuspenseScreen } from './screens/SuspenseScreen';
import type { AuthService } from './services/AuthService';
import type { LocalServerService } from './services/LocalServerService';
import type { StorageService } from './services/StorageService';
import type { AppStore } from './stores/AppStore';
import { theme } from './ui/theme';

/** The routes and the informer banner beside them, without a router. */
export const AppRoutes = observer(function AppRoutes() {
  const auth = useInjection<AuthService>(TYPES.AuthService);
  const isAuthenticated = auth.isAuthenticated;
  return (
    <>
      <Routes>
        <Route path="/" element={<HomeRoute isAuthenticated={isAuthenticated} />} />
        <Route path="/suspense" element={<SuspenseScreen />} />
        <Route path="/auth_success" element={<AuthSuccessScreen />} />
        <Route path="*" element={null} />
      </Routes>
      <InformerBanner />
    </>
  );
});

/** Root view; must be rendered inside ContainerProvider. */
export default function App() {
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const storage = useInjection<StorageService>(TYPES.StorageService);
  // Requested at start: the sign-in is restored and the local service
  // connection opens before any screen needs them.
  useInjection<AuthService>(TYPES.AuthService);
  useInjection<LocalServerService>(TYPES.LocalServerService);

  const versionRequested = useRef(false);
  useEffect(() => {
    if (versionRequested.current) return;
    versionRequested.current = true;
    void loadAppVersion(appStore, storage);
  }, [appStore, storage]);

  return (
    <ThemeProvider theme={theme}>
      <CssBaseline enableColorScheme />
      <BrowserRouter>
        <AppRoutes />
      </BrowserRouter>
    </ThemeProvider>
  );
}
