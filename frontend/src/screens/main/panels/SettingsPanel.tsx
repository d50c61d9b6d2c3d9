import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Divider from '@mui/material/Divider';
import FormControlLabel from '@mui/material/FormControlLabel';
import Slider from '@mui/material/Slider';
import Switch from '@mui/material/Switch';
import Typography from '@mui/material/Typography';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import type { SettingsStore } from '../../../stores/SettingsStore';
import { CustomLlmForm } from './CustomLlmForm';
import { HotkeysSection } from './HotkeysSection';

export const MIN_RESPONSE_FONT_SIZE = 12;
export const MAX_RESPONSE_FONT_SIZE = 34;

/** Size of the assistant's answers, with a sample drawn at that size. */
const FontSizeSection = observer(function FontSizeSection() {
  const settings = useInjection<SettingsStore>(TYPES.SettingsStore);
  const size = settings.responseFontSize;
  return (
    <Box component="section" aria-label="Размер шрифта ответов модели" sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Typography variant="subtitle1" component="h3" sx={{ fontWeight: 600 }}>
        Размер шрифта ответов модели
      </Typography>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 2, px: 1 }}>
        <Typography variant="caption">Меньше</Typography>
        <Slider
          aria-label="Размер шрифта ответов модели"
          min={MIN_RESPONSE_FONT_SIZE}
          max={MAX_RESPONSE_FONT_SIZE}
          step={1}
          value={size}
          onChange={(_e, v) => settings.setResponseFontSize(v as number)}
          sx={{ flexGrow: 1 }}
        />
        <Typography variant="caption">Больше</Typography>
      </Box>
      <Typography variant="body2" data-testid="font-size-value">{`${size}px`}</Typography>
      <Typography variant="body2" sx={{ color: 'rgba(255,255,255,0.6)' }}>
        Предпросмотр:
      </Typography>
      <Box data-testid="font-size-preview" sx={{ p: 1.5, borderRadius: 1, bgcolor: 'rgba(255,255,255,0.04)', fontSize: `${size}px` }}>
        Пример текста ответа модели
      </Box>
    </Box>
  );
});

/** A section of one switch: its title, the switch and what it does. */
function SwitchSection({ title, label, checked, onChange, children }: {
  title: string;
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  children: string;
}) {
  return (
    <Box component="section" aria-label={title} sx={{ display: 'flex', flexDirection: 'column', gap: 0.5 }}>
      <Typography variant="subtitle1" component="h3" sx={{ fontWeight: 600 }}>
        {title}
      </Typography>
      <FormControlLabel control={<Switch checked={checked} onChange={(e) => onChange(e.target.checked)} />} label={label} />
      <Typography variant="body2" sx={{ color: 'rgba(255,255,255,0.6)' }}>
        {children}
      </Typography>
    </Box>
  );
}

/** The conversation's sound: echo suppression of the microphones. */
const SoundSection = observer(function SoundSection() {
  const settings = useInjection<SettingsStore>(TYPES.SettingsStore);
  return (
    <SwitchSection title="Звук" label="Подавление эха" checked={settings.echoSuppression} onChange={(on) => settings.setEchoSuppression(on)}>
      Голос собеседника из динамиков убирается из микрофона, чтобы не попадать в ваши реплики. Действует с начала следующего
      разговора или после перезапуска роли.
    </SwitchSection>
  );
});

/** How soon answers begin: the quick answer. */
const AnswersSection = observer(function AnswersSection() {
  const settings = useInjection<SettingsStore>(TYPES.SettingsStore);
  return (
    <SwitchSection title="Ответы" label="Быстрый ответ" checked={settings.quickAnswer} onChange={(on) => settings.setQuickAnswer(on)}>
      Для ролей с автоотправкой ответ начинается, как только собеседник замолчал и реплика перестала меняться, не
      дожидаясь конца паузы. Если распознавание затем уточнит реплику, начатый ответ заменяется ответом на неё.
    </SwitchSection>
  );
});

/** The settings panel: font size, sound, answers, hotkeys, the own model endpoint. */
export function SettingsPanel() {
  return (
    <>
      <Typography variant="h6" component="h2" sx={{ mb: 2 }}>
        Настройки
      </Typography>
      <Box sx={{ display: 'flex', flexDirection: 'column', gap: 3 }}>
        <FontSizeSection />
        <Divider />
        <SoundSection />
        <Divider />
        <AnswersSection />
        <Divider />
        <HotkeysSection />
        <Divider />
        <CustomLlmForm />
      </Box>
    </>
  );
}
