import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';

/** Stand-in for the sign-in screen until authentication is built. */
export function LoginScreen() {
  return (
    <Box sx={{ minHeight: '100vh', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
      <Typography variant="h4" component="h1">
        Вход
      </Typography>
    </Box>
  );
}
