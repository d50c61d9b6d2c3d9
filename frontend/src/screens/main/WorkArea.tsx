import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AppStore } from '../../stores/AppStore';
import type { DialogStore } from '../../stores/DialogStore';
import { ConversationScreen } from './ConversationScreen';
import { TemplateEditor } from './editor/TemplateEditor';
import { StartScreen } from './StartScreen';

export const WorkArea = observer(function WorkArea() {
  const { openTool } = useInjection<AppStore>(TYPES.AppStore);
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  let content = null;
  if (dialog.chatIsOpen) {
    content = <ConversationScreen />;
  } else if (openTool.templates) {
    content = <StartScreen />;
  } else if (openTool.templateManager) {
    content = <TemplateEditor />;
  }
  return (
    <Box component="main" sx={{ flexGrow: 1, minWidth: 0, height: '100%', overflow: dialog.chatIsOpen ? 'hidden' : 'auto' }}>
      {content}
    </Box>
  );
});
