import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';

export function AuthSuccessScreen() {
  return (
    <Box
      sx={{
        minHeight: '100vh',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 2,
      }}
    >
      <Typography variant="h4" component="h1">
        Авторизация
      </Typography>
      <Typography>Обработка результата авторизации...</Typography>
    </Box>
  );
}
