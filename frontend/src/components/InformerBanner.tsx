import { useEffect, useRef } from 'react';
import { observer } from 'mobx-react-lite';
import Alert from '@mui/material/Alert';
import AlertTitle from '@mui/material/AlertTitle';
import Box from '@mui/material/Box';
import { useInjection } from '../di/ContainerContext';
import { TYPES } from '../di/types';
import type { AppStore } from '../stores/AppStore';

/** How long a notice stays when the pointer leaves it alone. */
export const INFORMER_TIMEOUT = 5000;

/**
 * The notice of AppStore.informer, shown on every screen. A notice hides
 * itself 5 s after it was shown or changed, unless the pointer has entered it
 * meanwhile: then it stays until it is closed or replaced.
 */
export const InformerBanner = observer(function InformerBanner() {
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const { informer } = appStore;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const entered = useRef(false);

  useEffect(() => {
    if (!informer.show) return undefined;
    entered.current = false;
    timer.current = setTimeout(() => {
      timer.current = null;
      if (!entered.current) appStore.setInformer({ ...appStore.informer, show: false });
    }, INFORMER_TIMEOUT);
    return () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [appStore, informer.show, informer.msg, informer.title, informer.severity]);

  const onPointerEnter = () => {
    if (!informer.show) return;
    entered.current = true;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  return (
    <Box
      data-testid="informer"
      onMouseEnter={onPointerEnter}
      sx={{
        position: 'fixed',
        bottom: '70px',
        right: '20px',
        width: '500px',
        height: '60px',
        zIndex: informer.show ? 1400 : -1,
        visibility: informer.show ? 'visible' : 'hidden',
      }}
    >
      {informer.show && (
        <Alert severity={informer.severity} onClose={() => appStore.setInformer({ ...informer, show: false })}>
          {informer.title && <AlertTitle>{informer.title}</AlertTitle>}
          {informer.msg}
        </Alert>
      )}
    </Box>
  );
});
