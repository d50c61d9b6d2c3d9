import Box from '@mui/material/Box';
import { NavBar } from './NavBar';
import { ToolsPanel } from './ToolsPanel';
import { WorkArea } from './WorkArea';

/** Frame of the main screen: navigation bar, tools panel and work area side by side. */
export function MainScreen() {
  // Loading the user record on first show arrives with the user service.
  return (
    <Box sx={{ display: 'flex', height: '100vh', minWidth: '1050px' }}>
      <NavBar />
      <ToolsPanel />
      <WorkArea />
    </Box>
  );
}
