import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Typography from '@mui/material/Typography';
import { Logo } from '../components/Logo';
import { SupportButton } from '../components/SupportButton';
import { useInjection } from '../di/ContainerContext';
import { TYPES } from '../di/types';
import type { AuthService } from '../services/AuthService';
import type { SettingsService } from '../services/SettingsService';
import { bindSupportButton } from '../supportChat';

/** Waits this long after showing before binding the support widget to the button. */
export const SUPPORT_BIND_DELAY_MS = 2000;

/** "/" while signed out: sign in or register in the system browser. */
export function LoginScreen() {
  const auth = useInjection<AuthService>(TYPES.AuthService);
  const settings = useInjection<SettingsService>(TYPES.SettingsService);
  const navigate = useNavigate();

  useEffect(() => {
    const timer = setTimeout(bindSupportButton, SUPPORT_BIND_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const signIn = () => {
    console.log('Settings at sign-in:', {
      baseDomain: settings.settings.baseDomain,
      scheme: settings.settings.scheme,
      authServer: settings.authServer,
      apiServer: settings.apiServer,
    });
    void auth.openSignIn().catch((err) => console.error('Error opening the sign-in page:', err));
    navigate('/suspense', { state: { action: 'login' } });
  };

  const register = () => {
    void auth.openRegistration().catch((err) => console.error('Error opening the registration page:', err));
    navigate('/suspense', { state: { action: 'signup' } });
  };

  return (
    <Box
      component="main"
      sx={{ minHeight: '100vh', display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 5 }}
    >
      <Logo />
      <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 2 }}>
        <Button variant="contained" size="large" onClick={signIn} sx={{ width: 320, py: 1.25, fontSize: 16 }}>
          Войти
        </Button>
        <Typography variant="body2" sx={{ color: 'rgba(255, 255, 255, 0.7)', textAlign: 'center' }}>
          Если у Вас еще нет учетной записи,{' '}
          <Button
            variant="text"
            color="secondary"
            onClick={register}
            sx={{ p: 0, minWidth: 0, verticalAlign: 'baseline', textTransform: 'none', fontSize: 'inherit' }}
          >
            зарегестрируйтесь
          </Button>
        </Typography>
      </Box>
      <SupportButton />
    </Box>
  );
}
