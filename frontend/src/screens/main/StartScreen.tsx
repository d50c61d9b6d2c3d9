import { useCallback, useEffect, useRef, useState } from 'react';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Checkbox from '@mui/material/Checkbox';
import CircularProgress from '@mui/material/CircularProgress';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import ListSubheader from '@mui/material/ListSubheader';
import MenuItem from '@mui/material/MenuItem';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import HelpOutline from '@mui/icons-material/HelpOutlineOutlined';
import Refresh from '@mui/icons-material/Refresh';
import WarningAmber from '@mui/icons-material/WarningAmber';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AudioDeviceService } from '../../services/AudioDeviceService';
import type { ConversationService } from '../../services/ConversationService';
import type { AudioDevice } from '../../local/protocol';
import type { TemplateService } from '../../services/TemplateService';
import type { AppStore } from '../../stores/AppStore';
import type { CustomLlmStore } from '../../stores/CustomLlmStore';
import type { DialogStore } from '../../stores/DialogStore';
import { deviceTypeOf } from '../../templates/roleDevice';
import { SpeechModelSection } from './SpeechModelSection';

const OFFLINE_HELP =
  "Данный режим не требует наличия средств на балансе и использует локальное распознование голоса и стороннюю языковую модель указанную вами в разделе 'Настройки'.";
const OFFLINE_WARNING = 'Укажите Base URL и API Key в настройках, чтобы активировать опцию';

function Section({ title, children, action }: { title: string; children: React.ReactNode; action?: React.ReactNode }) {
  return (
    <Box component="section" sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minHeight: 34 }}>
        <Typography variant="overline" sx={{ color: 'rgba(255,255,255,0.7)', letterSpacing: 1 }}>
          {title}
        </Typography>
        {action}
      </Box>
      {children}
    </Box>
  );
}

/** The select's value of the entry "Как в системе": the role follows the system's default device. */
const FOLLOW_DEFAULT = 'follow-default';

/**
 * A role's device choices: first the system's default of its kind, then the
 * devices grouped by type; for the system-sound role the output devices come first.
 */
function deviceOptions(roleKey: string, devices: AudioDevice[], systemDefault: AudioDevice | undefined) {
  const list = deviceTypeOf(roleKey) === 'LOOPBACK' ? [...devices.filter((d) => d.type !== 'INPUT'), ...devices.filter((d) => d.type === 'INPUT')] : devices;
  const items: React.ReactNode[] = [
    <MenuItem key={FOLLOW_DEFAULT} value={FOLLOW_DEFAULT}>
      {systemDefault ? `Как в системе — ${systemDefault.name}` : 'Как в системе'}
    </MenuItem>,
  ];
  let group: string | undefined | null = null;
  for (const d of list) {
    if (d.type !== group) {
      group = d.type;
      items.push(
        <ListSubheader key={`group-${items.length}`}>{d.type === 'INPUT' ? 'Устройства ввода' : 'Устройства вывода'}</ListSubheader>,
      );
    }
    items.push(
      <MenuItem key={d.deviceId} value={d.deviceId}>
        {d.name}
      </MenuItem>,
    );
  }
  return items;
}

const AudioSources = observer(function AudioSources() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const audioDevices = useInjection<AudioDeviceService>(TYPES.AudioDeviceService);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  // The selection and its speaker roles, not the template object: typing into
  // a field writes the template's texts anew, which changes no device.
  const templateId = dialog.currentTemplate?.id;
  const roleKeys = [...dialog.getTemplateRolesList().keys()].join('\n');

  // The button's refresh says that it runs; the one on news of changed devices runs unseen.
  const refresh = useCallback(async () => {
    setBusy(true);
    await audioDevices.refresh();
    setTimeout(() => alive.current && setBusy(false), 1000);
  }, [audioDevices]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    return () => {
      alive.current = false;
    };
  }, [refresh, templateId, roleKeys, dialog.chatIsOpen]);

  const devices = dialog.audioDevices;
  const roles = [...dialog.getTemplateRolesList()];
  return (
    <Section
      title="Настройка источников звука"
      action={
        <Tooltip title="Обновить список устройств">
          <span>
            <IconButton size="small" onClick={() => void refresh()} disabled={busy} aria-label="Обновить список устройств">
              <Refresh fontSize="small" />
            </IconButton>
          </span>
        </Tooltip>
      }
    >
      {busy && (
        <Typography variant="body2" sx={{ color: 'rgba(255,255,255,0.6)' }}>
          Обновление списка устройств...
        </Typography>
      )}
      {roles.map(([key, entry]) => {
        const chosen = entry.audioDeviceID && devices.some((d) => d.deviceId === entry.audioDeviceID) ? entry.audioDeviceID : '';
        const value = entry.followDefault ? FOLLOW_DEFAULT : chosen;
        return (
          <TextField
            key={key}
            select
            size="small"
            label={entry.roleName}
            value={value}
            onChange={(e) => {
              if (e.target.value === FOLLOW_DEFAULT) audioDevices.followDefault(key);
              else dialog.setRoleAudioDeviceID(key, e.target.value);
            }}
            slotProps={{ select: { MenuProps: { slotProps: { paper: { sx: { maxHeight: 320 } } } } } }}
          >
            {deviceOptions(key, devices, dialog.getDefaultDevice(deviceTypeOf(key)))}
          </TextField>
        );
      })}
    </Section>
  );
});

const OwnEndpointSwitch = observer(function OwnEndpointSwitch() {
  const custom = useInjection<CustomLlmStore>(TYPES.CustomLlmStore);
  const configured = Boolean(custom.baseUrl) && Boolean(custom.apiKey);
  return (
    <Box sx={{ display: 'flex', alignItems: 'center' }}>
      <FormControlLabel
        control={<Checkbox checked={custom.enabled} disabled={!configured} onChange={(e) => custom.setEnabled(e.target.checked)} />}
        label="Бесплатный автономный режим"
      />
      <Tooltip title={OFFLINE_HELP}>
        <HelpOutline fontSize="small" sx={{ color: 'rgba(255,255,255,0.6)' }} />
      </Tooltip>
      {!configured && (
        <Tooltip title={OFFLINE_WARNING}>
          <WarningAmber fontSize="small" sx={{ ml: 1, color: '#ffb74d' }} data-testid="offline-warning" />
        </Tooltip>
      )}
    </Box>
  );
});

/** Where a conversation starts: the selected template, its fields, the audio sources, the mode. */
export const StartScreen = observer(function StartScreen() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const conversation = useInjection<ConversationService>(TYPES.ConversationService);
  const templates = useInjection<TemplateService>(TYPES.TemplateService);
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const [busy, setBusy] = useState(false);
  const template = dialog.currentTemplate;
  const fields = template?.fields ? Object.entries(template.fields) : [];

  const start = async () => {
    setBusy(true);
    const opened = await conversation.startChatSession();
    setBusy(false);
    if (opened) {
      dialog.setChatStatus(true);
      appStore.setNavBarIsBlocked(true);
      appStore.setToolsScreenIsCollapsed(true);
    }
  };

  return (
    <Box data-testid="start-screen" sx={{ maxWidth: 720, mx: 'auto', px: 5, py: 4, display: 'flex', flexDirection: 'column', gap: 3 }}>
      <Typography variant="h4" component="h1" sx={{ fontWeight: 600 }}>
        Новая сессия
      </Typography>
      {template ? (
        <Box>
          <Typography variant="h6" component="h2">
            {template.title}
          </Typography>
          <Typography variant="body2" sx={{ color: 'rgba(255,255,255,0.7)', whiteSpace: 'pre-line' }}>
            {template.description}
          </Typography>
        </Box>
      ) : appStore.templateLoadError ? (
        <Box role="alert" sx={{ display: 'flex', alignItems: 'center', gap: 2, flexWrap: 'wrap' }}>
          <Typography sx={{ color: 'error.main' }}>{appStore.templateLoadError}</Typography>
          <Button variant="outlined" size="small" startIcon={<Refresh />} onClick={() => void templates.loadTemplates()}>
            Повторить
          </Button>
        </Box>
      ) : (
        <Typography sx={{ color: 'rgba(255,255,255,0.7)' }}>{appStore.isLoadingTemplate ? 'Загрузка шаблонов...' : 'Нет доступных шаблонов'}</Typography>
      )}
      {fields.length > 0 && (
        <Section title="Дополнительная информация">
          {fields.map(([key, field]) => (
            <TextField
              key={key}
              size="small"
              label={field.title}
              multiline={field.displayType === 'multiline'}
              minRows={field.displayType === 'multiline' ? 3 : undefined}
              value={dialog.customFieldsData.get(key) ?? ''}
              onChange={(e) => {
                dialog.setCustomFieldData(key, e.target.value);
                templates.processTemplateFields(template!);
              }}
            />
          ))}
        </Section>
      )}
      <AudioSources />
      <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
        <OwnEndpointSwitch />
        <SpeechModelSection />
      </Box>
      <Box>
        <Button
          variant="contained"
          size="large"
          disabled={busy || !template}
          onClick={() => void start()}
          startIcon={busy ? <CircularProgress size={18} color="inherit" /> : undefined}
          sx={{ minWidth: 200 }}
        >
          Начать
        </Button>
      </Box>
    </Box>
  );
});
