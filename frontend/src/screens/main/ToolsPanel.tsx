import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AppStore, ToolName } from '../../stores/AppStore';
import { ProfilePanel } from './panels/ProfilePanel';

export const TOOLS_PANEL_WIDTH = 370;

// The profile is built; the others are stand-ins until their panels are.
const PANELS: Array<{ tool: ToolName; title: string }> = [
  { tool: 'templates', title: 'Чаты' },
  { tool: 'settings', title: 'Настройки' },
  { tool: 'templateManager', title: 'Редактор шаблонов' },
];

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
      {PANELS.filter(({ tool }) => appStore.openTool[tool]).map(({ tool, title }) => (
        <Box key={tool} component="section" data-testid={`panel-${tool}`} sx={{ p: 2, minWidth: TOOLS_PANEL_WIDTH }}>
          <Typography variant="h6" component="h2">
            {title}
          </Typography>
        </Box>
      ))}
    </Box>
  );
});
