import { observer } from 'mobx-react-lite';
import Alert from '@mui/material/Alert';
import AlertTitle from '@mui/material/AlertTitle';
import Box from '@mui/material/Box';
import { useInjection } from '../di/ContainerContext';
import { TYPES } from '../di/types';
import type { AppStore } from '../stores/AppStore';

/** The notice of AppStore.informer, shown on every screen. */
export const InformerBanner = observer(function InformerBanner() {
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const { informer } = appStore;
  // The automatic hiding after a few seconds comes with the notifier.
  return (
    <Box
      data-testid="informer"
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
