import { useEffect, useRef } from 'react';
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
import type { StorageService } from './services/StorageService';
import type { AppStore } from './stores/AppStore';
import { theme } from './ui/theme';

/** The routes and the informer banner beside them, without a router. */
export function AppRoutes() {
  // Until sign-in exists nobody is authenticated; AuthService.isAuthenticated
  // (observed here) will drive this.
  const isAuthenticated = false;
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
}

/** Root view; must be rendered inside ContainerProvider. */
export default function App() {
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const storage = useInjection<StorageService>(TYPES.StorageService);
  // AuthService and LocalServerService are requested here as well once they
  // exist: the local service connection starts before any screen needs it.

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
