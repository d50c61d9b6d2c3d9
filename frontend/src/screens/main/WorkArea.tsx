import { lazy, Suspense } from 'react';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AppStore } from '../../stores/AppStore';
import type { DialogStore } from '../../stores/DialogStore';
import { TemplateEditor } from './editor/TemplateEditor';
import { StartScreen } from './StartScreen';

// The conversation screen brings the Markdown and math renderers; it is loaded
// when the first conversation opens, not with the page.
const ConversationScreen = lazy(() => import('./ConversationScreen').then((m) => ({ default: m.ConversationScreen })));

export const WorkArea = observer(function WorkArea() {
  const { openTool } = useInjection<AppStore>(TYPES.AppStore);
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  let content = null;
  if (dialog.chatIsOpen) {
    content = (
      <Suspense fallback={null}>
        <ConversationScreen />
      </Suspense>
    );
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
