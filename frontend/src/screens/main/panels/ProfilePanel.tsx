import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Skeleton from '@mui/material/Skeleton';
import Typography from '@mui/material/Typography';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import type { UserService } from '../../../services/UserService';
import type { AppStore } from '../../../stores/AppStore';
import { minutesText } from '../../../ui/minutes';

/** Reloads the page; tests replace it (jsdom cannot reload). */
export const pageReload = { reload: () => window.location.reload() };

function Field({ label, value }: { label: string; value: string }) {
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 0.25 }}>
      <Typography variant="caption" sx={{ color: 'rgba(255, 255, 255, 0.6)' }}>
        {label}
      </Typography>
      <Typography sx={{ wordBreak: 'break-all' }}>{value}</Typography>
    </Box>
  );
}

/** The signed-in user: name, id, e-mail, balance; top-up and sign-out. */
export const ProfilePanel = observer(function ProfilePanel() {
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const userService = useInjection<UserService>(TYPES.UserService);
  const user = appStore.userData;

  if (appStore.isLoadingUserProfile || !user) {
    return (
      <Box data-testid="profile-loading" sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
        <Skeleton variant="rounded" height={36} />
        <Skeleton variant="rounded" height={72} />
        <Skeleton variant="rounded" height={44} />
      </Box>
    );
  }

  const logout = async () => {
    await userService.logoutUser();
    pageReload.reload();
  };

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 2.5 }}>
      <Box>
        <Typography variant="h5" component="h2" sx={{ fontWeight: 600, wordBreak: 'break-word' }}>
          {user.name}
        </Typography>
        <Typography variant="body2" sx={{ color: 'rgba(255, 255, 255, 0.6)' }}>
          {`ID# ${user.id}`}
        </Typography>
      </Box>
      <Field label="Почта" value={user.email} />
      <Box sx={{ display: 'flex', alignItems: 'flex-end', justifyContent: 'space-between', gap: 2 }}>
        <Field label="Баланс" value={minutesText(user.balance)} />
        <Button variant="contained" onClick={() => void userService.goToBalancePayment()}>
          Пополнить
        </Button>
      </Box>
      <Button variant="outlined" color="inherit" onClick={() => void logout()} sx={{ alignSelf: 'flex-start', mt: 2 }}>
        Logout
      </Button>
    </Box>
  );
});
