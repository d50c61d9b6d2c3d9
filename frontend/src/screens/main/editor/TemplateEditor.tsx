import Box from '@mui/material/Box';

/** The template editor in the work area. */
export function TemplateEditor() {
  return <Box data-testid="template-editor" sx={{ height: '100%' }} />;
}
