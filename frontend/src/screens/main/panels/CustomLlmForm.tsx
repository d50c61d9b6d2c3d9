import { useEffect, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Slider from '@mui/material/Slider';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import type { CustomLlmStore } from '../../../stores/CustomLlmStore';

const SAVED_SHOWN_MS = 1500;

/** The user's own model endpoint: edited here, stored only on "Сохранить". */
export function CustomLlmForm() {
  const store = useInjection<CustomLlmStore>(TYPES.CustomLlmStore);
  const [baseUrl, setBaseUrl] = useState(store.baseUrl);
  const [apiPath, setApiPath] = useState(store.apiPath);
  const [modelId, setModelId] = useState(store.modelId);
  const [apiKey, setApiKey] = useState(store.apiKey);
  const [temperature, setTemperature] = useState(store.temperature);
  const [saved, setSaved] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // The key comes from the secret store a moment after start.
  useEffect(() => {
    let alive = true;
    void store.keyLoaded.then(() => alive && setApiKey((typed) => typed || store.apiKey));
    return () => {
      alive = false;
      clearTimeout(timer.current);
    };
  }, [store]);

  const save = async () => {
    const kept = await store.setCustomLlm(baseUrl, apiKey, apiPath);
    store.setModelId(modelId);
    store.setTemperature(temperature);
    if (!kept) return;
    setSaved(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setSaved(false), SAVED_SHOWN_MS);
  };

  const reset = async () => {
    await store.resetStore();
    setBaseUrl('');
    setApiPath('');
    setModelId('');
    setApiKey('');
    setTemperature(1);
    setSaved(false);
  };

  return (
    <Box component="section" aria-label="Внешняя LLM" sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
      <Typography variant="subtitle1" component="h3" sx={{ fontWeight: 600 }}>
        Внешняя LLM
      </Typography>
      <TextField size="small" label="Base URL" placeholder="http://localhost:11434/v1" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
      <TextField size="small" label="API Path" placeholder="API Path" value={apiPath} onChange={(e) => setApiPath(e.target.value)} />
      <TextField size="small" label="Model ID" placeholder="gpt-4, claude-3-sonnet, и т.п." value={modelId} onChange={(e) => setModelId(e.target.value)} />
      <TextField size="small" label="API Key" placeholder="API Key" type="password" autoComplete="off" value={apiKey} onChange={(e) => setApiKey(e.target.value)} />
      <Box sx={{ px: 1 }}>
        <Typography variant="body2">{`Temperature: ${temperature.toFixed(1)}`}</Typography>
        <Slider
          aria-label="Temperature"
          min={0}
          max={2}
          step={0.1}
          value={temperature}
          onChange={(_e, v) => setTemperature(v as number)}
          marks={[
            { value: 0, label: '0.0' },
            { value: 1, label: '1.0' },
            { value: 2, label: '2.0' },
          ]}
        />
      </Box>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5 }}>
        <Button variant="contained" onClick={() => void save()}>
          Сохранить
        </Button>
        <Button variant="outlined" color="inherit" onClick={() => void reset()}>
          Сбросить
        </Button>
        {saved && (
          <Typography variant="body2" sx={{ color: '#66bb6a' }}>
            Сохранено!
          </Typography>
        )}
      </Box>
    </Box>
  );
}
