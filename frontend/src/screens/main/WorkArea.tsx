import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AppStore } from '../../stores/AppStore';

export const WorkArea = observer(function WorkArea() {
  const { openTool } = useInjection<AppStore>(TYPES.AppStore);
  // The conversation screen takes precedence here once conversations exist.
  let content = null;
  if (openTool.templates) {
    content = <Box data-testid="start-screen" sx={{ height: '100%' }} />;
  } else if (openTool.templateManager) {
    content = <Box data-testid="template-editor" sx={{ height: '100%' }} />;
  }
  return (
    <Box component="main" sx={{ flexGrow: 1, minWidth: 0, height: '100%', overflow: 'auto' }}>
      {content}
    </Box>
  );
});
