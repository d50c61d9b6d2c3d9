import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Typography from '@mui/material/Typography';
import ArrowBack from '@mui/icons-material/ArrowBack';
import { keyframes } from '@mui/material/styles';
import { SupportButton } from '../components/SupportButton';
import { useInjection } from '../di/ContainerContext';
import { TYPES } from '../di/types';
import type { AuthService } from '../services/AuthService';
import type { EventService } from '../services/EventService';
import { bindSupportButton } from '../supportChat';

/** "Повторить запрос" appears this long after the screen is shown or the request was repeated. */
export const RETRY_DELAY_MS = 10000;

const wave = keyframes`
  0% { transform: translateX(0); }
  100% { transform: translateX(-50%); }
`;

// Two sine lines drifting at different speeds.
function Waves() {
  const path = (amplitude: number) => {
    let d = 'M 0 30';
    for (let x = 0; x <= 640; x += 20) d += ` Q ${x + 10} ${30 + (x % 40 === 0 ? -amplitude : amplitude)} ${x + 20} 30`;
    return d;
  };
  const line = (amplitude: number, color: string, seconds: number) => (
    <Box
      component="svg"
      viewBox="0 0 640 60"
      preserveAspectRatio="none"
      sx={{ position: 'absolute', inset: 0, width: '200%', height: '100%', animation: `${wave} ${seconds}s linear infinite` }}
    >
      <path d={path(amplitude)} fill="none" stroke={color} strokeWidth="3" strokeLinecap="round" />
    </Box>
  );
  return (
    <Box aria-hidden="true" sx={{ position: 'relative', width: 320, height: 60, overflow: 'hidden' }}>
      {line(14, '#8952e0', 2.4)}
      {line(9, '#26937f', 3.6)}
    </Box>
  );
}

/** "/suspense": the user continues signing in in the browser. */
export function SuspenseScreen() {
  const auth = useInjection<AuthService>(TYPES.AuthService);
  const events = useInjection<EventService>(TYPES.EventService);
  const navigate = useNavigate();
  const location = useLocation();
  const action = (location.state as { action?: string } | null)?.action;
  const [retryShown, setRetryShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const startWait = useCallback(() => {
    clearTimeout(timer.current);
    setRetryShown(false);
    timer.current = setTimeout(() => setRetryShown(true), RETRY_DELAY_MS);
  }, []);

  useEffect(() => {
    startWait();
    bindSupportButton();
    const onLogin = () => navigate('/');
    events.on('OnLoginSuccess', onLogin);
    return () => {
      clearTimeout(timer.current);
      events.off('OnLoginSuccess', onLogin);
    };
  }, [events, navigate, startWait]);

  const retry = () => {
    startWait();
    const open = action === 'login' ? auth.openSignIn() : action === 'signup' ? auth.openRegistration() : undefined;
    void open?.catch((err) => console.error('Error opening the sign-in page again:', err));
  };

  return (
    <Box sx={{ minHeight: '100vh', display: 'flex', flexDirection: 'column' }}>
      <Box component="header" sx={{ p: 2 }}>
        <Button startIcon={<ArrowBack />} onClick={() => navigate('/')} sx={{ color: '#fff' }}>
          Вернуться
        </Button>
      </Box>
      <Box
        component="main"
        sx={{ flexGrow: 1, display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 4, pb: 10 }}
      >
        <Typography variant="h6" component="p" sx={{ textAlign: 'center' }}>
          Пожалуйста, продолжите авторизацию в браузере.
        </Typography>
        <Waves />
        <Box sx={{ height: 44 }}>
          {retryShown && (
            <Button variant="outlined" color="secondary" onClick={retry}>
              Повторить запрос
            </Button>
          )}
        </Box>
      </Box>
      <SupportButton />
    </Box>
  );
}
