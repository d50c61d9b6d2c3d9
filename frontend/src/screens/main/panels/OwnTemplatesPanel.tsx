import Typography from '@mui/material/Typography';

/** The user's own templates, beside the template editor. */
export function OwnTemplatesPanel() {
  return (
    <Typography variant="h6" component="h2">
      Мои сценарии
    </Typography>
  );
}
