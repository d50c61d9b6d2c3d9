import { useEffect, useRef } from 'react';
import Box from '@mui/material/Box';
import { McpApprovalDialog } from '../../components/McpApprovalDialog';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AuthService } from '../../services/AuthService';
import type { HotkeyService } from '../../services/HotkeyService';
import type { TemplateService } from '../../services/TemplateService';
import type { UserService } from '../../services/UserService';
import { NavBar } from './NavBar';
import { ToolsPanel } from './ToolsPanel';
import { WorkArea } from './WorkArea';

/** Frame of the main screen: navigation bar, tools panel and work area side by side. */
export function MainScreen() {
  const auth = useInjection<AuthService>(TYPES.AuthService);
  const userService = useInjection<UserService>(TYPES.UserService);
  // Created on first use after sign-in: it loads the templates offered for a conversation.
  useInjection<TemplateService>(TYPES.TemplateService);
  // Created here so the window keys are watched and the list reaches the native hotkeys from the start.
  useInjection<HotkeyService>(TYPES.HotkeyService);

  // The user record is loaded once, when the screen is first shown signed in.
  const requested = useRef(false);
  useEffect(() => {
    if (requested.current || !auth.accessToken) return;
    requested.current = true;
    void userService.loadProfile();
  }, [auth, userService]);

  return (
    <Box sx={{ display: 'flex', height: '100vh', minWidth: '1050px' }}>
      <NavBar />
      <ToolsPanel />
      <WorkArea />
      <McpApprovalDialog />
    </Box>
  );
}
