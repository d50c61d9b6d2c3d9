import Typography from '@mui/material/Typography';
import { CustomLlmForm } from './CustomLlmForm';

/** The settings panel: font size, hotkeys, the own model endpoint. */
export function SettingsPanel() {
  return (
    <>
      <Typography variant="h6" component="h2" sx={{ mb: 2 }}>
        Настройки
      </Typography>
      <CustomLlmForm />
    </>
  );
}
