import { LoginScreen } from './LoginScreen';
import { MainScreen } from './main/MainScreen';

/** "/": the main screen for a signed-in user, otherwise the login screen. */
export function HomeRoute({ isAuthenticated }: { isAuthenticated: boolean }) {
  return isAuthenticated ? <MainScreen /> : <LoginScreen />;
}
