import Box from '@mui/material/Box';
import CircularProgress from '@mui/material/CircularProgress';

/** Stand-in for the waiting screen shown while the user signs in in the browser. */
export function SuspenseScreen() {
  return (
    <Box sx={{ minHeight: '100vh', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
      <CircularProgress color="secondary" />
    </Box>
  );
}
