import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AppStore } from '../../stores/AppStore';
import { OwnTemplatesPanel } from './panels/OwnTemplatesPanel';
import { ProfilePanel } from './panels/ProfilePanel';
import { SettingsPanel } from './panels/SettingsPanel';
import { TemplatesPanel } from './panels/TemplatesPanel';

export const TOOLS_PANEL_WIDTH = 370;

export const ToolsPanel = observer(function ToolsPanel() {
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const collapsed = appStore.toolsScreenIsCollapsed;
  return (
    <Box
      data-testid="tools-panel"
      sx={{
        width: collapsed ? 0 : `${TOOLS_PANEL_WIDTH}px`,
        maxWidth: `${TOOLS_PANEL_WIDTH}px`,
        flexShrink: 0,
        overflow: 'hidden',
        transition: 'width 0.3s',
        bgcolor: '#292929',
      }}
    >
      {appStore.openTool.profile && (
        <Box component="section" data-testid="panel-profile" sx={{ p: 3, minWidth: TOOLS_PANEL_WIDTH }}>
          <ProfilePanel />
        </Box>
      )}
      {appStore.openTool.templates && (
        <Box component="section" data-testid="panel-templates" sx={{ p: 2, minWidth: TOOLS_PANEL_WIDTH, height: '100%', overflowY: 'auto' }}>
          <TemplatesPanel />
        </Box>
      )}
      {appStore.openTool.settings && (
        <Box component="section" data-testid="panel-settings" sx={{ p: 3, minWidth: TOOLS_PANEL_WIDTH, height: '100%', overflowY: 'auto' }}>
          <SettingsPanel />
        </Box>
      )}
      {appStore.openTool.templateManager && (
        <Box component="section" data-testid="panel-templateManager" sx={{ p: 2, minWidth: TOOLS_PANEL_WIDTH, height: '100%', overflowY: 'auto' }}>
          <OwnTemplatesPanel />
        </Box>
      )}
    </Box>
  );
});
