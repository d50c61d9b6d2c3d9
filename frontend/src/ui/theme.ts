import { createTheme } from '@mui/material/styles';

export const SYSTEM_SANS_SERIF = 'system-ui, -apple-system, "Segoe UI", "Helvetica Neue", Arial, sans-serif';

/** Page frame: dark radial background, white text, never narrower than the window's minimum. */
export const PAGE_BACKGROUND = 'radial-gradient(#353535, #000000)';

export const theme = createTheme({
  palette: {
    mode: 'dark',
    primary: { main: '#643ba7', light: '#1d7363', dark: '#3b1676', contrastText: '#fff' },
    secondary: { main: '#26937f', light: '#56b3a4', dark: '#134a3b', contrastText: '#fff' },
    action: { active: '#ffffff' },
  },
  typography: { fontFamily: SYSTEM_SANS_SERIF },
  components: {
    MuiCssBaseline: {
      styleOverrides: {
        body: {
          minWidth: '1050px',
          background: PAGE_BACKGROUND,
          backgroundAttachment: 'fixed',
          color: '#ffffff',
        },
      },
    },
  },
});
