import { observer } from 'mobx-react-lite';
import type { ComponentProps, ReactNode } from 'react';
import Avatar from '@mui/material/Avatar';
import Box from '@mui/material/Box';
import ButtonBase from '@mui/material/ButtonBase';
import Divider from '@mui/material/Divider';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import ChatOutlined from '@mui/icons-material/ChatOutlined';
import EditNoteOutlined from '@mui/icons-material/EditNoteOutlined';
import SettingsOutlined from '@mui/icons-material/SettingsOutlined';
import SupportAgentOutlined from '@mui/icons-material/SupportAgentOutlined';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AppStore, ToolName } from '../../stores/AppStore';
import { getInitials } from '../../ui/initials';

interface NavButtonProps extends Omit<ComponentProps<typeof ButtonBase>, 'children'> {
  label: string;
  icon: ReactNode;
  active?: boolean;
  /** Shown dimmed: the bar is blocked and this button does nothing now. */
  inactive?: boolean;
  caption?: boolean;
}

// Props other than its own go to the button, so a Tooltip can wrap it.
function NavButton({ label, icon, active = false, inactive = false, caption = true, ...rest }: NavButtonProps) {
  return (
    <ButtonBase
      {...rest}
      aria-label={label}
      aria-pressed={active}
      sx={{
        width: 72,
        py: 1,
        borderRadius: 2,
        display: 'flex',
        flexDirection: 'column',
        gap: 0.5,
        color: '#fff',
        opacity: inactive ? 0.4 : 1,
        bgcolor: active ? 'primary.main' : 'transparent',
        '&:hover': { bgcolor: active ? 'primary.main' : 'rgba(255, 255, 255, 0.08)' },
      }}
    >
      {icon}
      {caption && (
        <Typography variant="caption" sx={{ lineHeight: 1.2, textAlign: 'center' }}>
          {label}
        </Typography>
      )}
    </ButtonBase>
  );
}

/** Navigation bar of the main screen. */
export const NavBar = observer(function NavBar() {
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const { openTool, navBarIsBlocked } = appStore;
  const open = (name: ToolName) => () => appStore.setOpenTool(name);

  return (
    <Box
      component="nav"
      sx={{
        width: 88,
        flexShrink: 0,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: 1,
        py: 2,
        bgcolor: 'rgba(0, 0, 0, 0.35)',
      }}
    >
      <NavButton label="Чаты" icon={<ChatOutlined />} active={openTool.templates} onClick={open('templates')} />
      <NavButton
        label="Редактор шаблонов"
        icon={<EditNoteOutlined />}
        active={openTool.templateManager}
        inactive={navBarIsBlocked}
        onClick={open('templateManager')}
      />
      <Divider flexItem sx={{ my: 1, mx: 2, borderColor: 'rgba(255, 255, 255, 0.2)' }} />
      <Tooltip title="Профиль" placement="right">
        <NavButton
          label="Профиль"
          caption={false}
          icon={
            <Avatar sx={{ width: 36, height: 36, bgcolor: 'secondary.main', fontSize: 16 }} data-testid="avatar">
              {getInitials(appStore.userData?.name)}
            </Avatar>
          }
          active={openTool.profile}
          onClick={open('profile')}
        />
      </Tooltip>
      <NavButton
        label="Настройки"
        icon={<SettingsOutlined />}
        active={openTool.settings}
        inactive={navBarIsBlocked}
        onClick={open('settings')}
      />
      <Box sx={{ flexGrow: 1 }} />
      {/* The support chat widget takes this button over by its data-id. */}
      <NavButton label="Поддержка" icon={<SupportAgentOutlined />} data-id="helpbtn" />
    </Box>
  );
});
