import { useEffect, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import IconButton from '@mui/material/IconButton';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import Edit from '@mui/icons-material/Edit';
import Keyboard from '@mui/icons-material/Keyboard';
import ToggleOff from '@mui/icons-material/ToggleOff';
import ToggleOn from '@mui/icons-material/ToggleOn';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import { defaultHotkeys, isValidCombination, type HotkeyConfig, type HotkeyService } from '../../../services/HotkeyService';

const COMBINATION_ERROR = 'Комбинация клавиш должна содержать модификатор (Ctrl, Alt, Shift, Cmd) и основную клавишу';
const LOAD_ERROR = 'Не удалось загрузить настройки горячих клавиш';
const SAVE_ERROR = 'Не удалось сохранить настройки горячих клавиш';

const MODIFIER_STATES: ReadonlyArray<[name: string, key: string, flag: 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey']> = [
  ['Ctrl', 'Control', 'ctrlKey'],
  ['Alt', 'Alt', 'altKey'],
  ['Shift', 'Shift', 'shiftKey'],
  ['Cmd', 'Meta', 'metaKey'],
];

/** The key names of a key-down while a combination is being recorded. */
export function recordedCombination(event: KeyboardEvent): string[] {
  const keys = MODIFIER_STATES.filter(([, key, flag]) => event[flag] && event.key !== key).map(([name]) => name);
  const isModifier = MODIFIER_STATES.some(([, key]) => key === event.key);
  if (!isModifier) keys.push(event.key.length === 1 ? event.key.toUpperCase() : event.key);
  return keys;
}

/** The hotkeys of the settings panel: each combination can be recorded anew or switched off. */
export function HotkeysSection() {
  const service = useInjection<HotkeyService>(TYPES.HotkeyService);
  const [hotkeys, setHotkeys] = useState<HotkeyConfig[]>(() => service.getHotkeys());
  const [recording, setRecording] = useState<string | null>(null);
  const [error, setError] = useState('');
  const combination = useRef<string[]>([]);
  // Always the latest list, for the key listeners.
  const current = useRef(hotkeys);
  current.current = hotkeys;

  useEffect(() => {
    let alive = true;
    service
      .refreshHotkeys()
      .then(() => alive && setHotkeys(service.getHotkeys()))
      .catch((err: unknown) => {
        console.error('Error loading the hotkey settings:', err);
        if (alive) setError(LOAD_ERROR);
      });
    return () => {
      alive = false;
    };
  }, [service]);

  const apply = async (list: HotkeyConfig[]): Promise<boolean> => {
    try {
      await service.updateHotkeys(list);
      setHotkeys(service.getHotkeys());
      return true;
    } catch (err) {
      console.error('Error saving the hotkey settings:', err);
      setError(SAVE_ERROR);
      return false;
    }
  };

  useEffect(() => {
    if (!recording) return;
    combination.current = [];
    const down = (event: KeyboardEvent) => {
      event.preventDefault();
      combination.current = recordedCombination(event);
    };
    const up = (event: KeyboardEvent) => {
      event.preventDefault();
      const keys = combination.current;
      if (keys.length === 0) return;
      combination.current = [];
      setRecording(null);
      if (!isValidCombination(keys)) {
        setError(COMBINATION_ERROR);
        return;
      }
      void apply(current.current.map((h) => (h.id === recording ? { ...h, keys } : h)));
    };
    // Capture on the window: seen before anything in the page can stop it.
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
    };
    // `apply` reads only the service and the latest list (through `current`).
  }, [recording]);

  const toggleRecording = (id: string) => {
    setError('');
    setRecording((r) => (r === id ? null : id));
  };

  const recordedName = hotkeys.find((h) => h.id === recording)?.name;

  return (
    <Box component="section" aria-label="Горячие клавиши" sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Typography variant="subtitle1" component="h3" sx={{ fontWeight: 600 }}>
        Горячие клавиши
      </Typography>
      {hotkeys.map((hotkey) => {
        const isRecording = recording === hotkey.id;
        const editTip = isRecording ? 'Нажмите клавиши...' : 'Изменить горячую клавишу';
        const switchTip = hotkey.enabled ? 'Выключить горячую клавишу' : 'Включить горячую клавишу';
        return (
          <Box
            key={hotkey.id}
            data-testid={`hotkey-${hotkey.id}`}
            sx={{ display: 'flex', alignItems: 'center', gap: 1, p: 1, borderRadius: 1, bgcolor: isRecording ? 'rgba(137,82,224,0.18)' : 'rgba(255,255,255,0.04)', opacity: hotkey.enabled ? 1 : 0.6 }}
          >
            <Box sx={{ flexGrow: 1, minWidth: 0 }}>
              <Typography variant="body2">{hotkey.name}</Typography>
              <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 0.5, mt: 0.5 }}>
                {hotkey.keys.map((key) => (
                  <Chip key={key} label={key} size="small" variant="outlined" />
                ))}
              </Box>
            </Box>
            <Tooltip title={editTip}>
              <IconButton size="small" aria-label={editTip} aria-pressed={isRecording} onClick={() => toggleRecording(hotkey.id)} color={isRecording ? 'primary' : 'default'}>
                {isRecording ? <Keyboard fontSize="small" /> : <Edit fontSize="small" />}
              </IconButton>
            </Tooltip>
            <Tooltip title={switchTip}>
              <IconButton
                size="small"
                aria-label={switchTip}
                onClick={() => void apply(hotkeys.map((h) => (h.id === hotkey.id ? { ...h, enabled: !h.enabled } : h)))}
                sx={{ color: hotkey.enabled ? '#66bb6a' : 'rgba(255,255,255,0.5)' }}
              >
                {hotkey.enabled ? <ToggleOn /> : <ToggleOff />}
              </IconButton>
            </Tooltip>
          </Box>
        );
      })}
      {recordedName !== undefined && (
        <Typography variant="body2" sx={{ color: '#b39ddb' }}>
          {`Нажмите желаемую комбинацию клавиш для "${recordedName}"`}
        </Typography>
      )}
      {error && (
        <Typography variant="body2" role="alert" sx={{ color: '#ef5350' }}>
          {error}
        </Typography>
      )}
      <Box>
        <Button
          variant="outlined"
          color="inherit"
          size="small"
          onClick={() => {
            setError('');
            void apply(defaultHotkeys());
          }}
        >
          Вернуть по умолчанию
        </Button>
      </Box>
    </Box>
  );
}
