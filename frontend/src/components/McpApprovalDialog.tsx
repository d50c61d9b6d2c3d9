import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Typography from '@mui/material/Typography';
import type { McpApprovalStore } from '../chat/McpApprovalStore';
import { describeServerRun } from '../chat/mcpServerRun';
import { useInjection } from '../di/ContainerContext';
import { TYPES } from '../di/types';

/**
 * Asks, before a conversation opens its service session, about tool servers
 * the user has not approved in this exact form: every value that changes what
 * runs is shown (environment variables by name only).
 */
export const McpApprovalDialog = observer(function McpApprovalDialog() {
  const store = useInjection<McpApprovalStore>(TYPES.McpApprovalStore);
  const request = store.pending;
  return (
    <Dialog open={request !== null} onClose={() => store.answer(false)} maxWidth="sm" fullWidth>
      <DialogTitle>Запустить инструменты шаблона?</DialogTitle>
      <DialogContent>
        <Typography variant="body2" sx={{ mb: 2 }}>
          Шаблон запускает на этом компьютере следующие программы. Разрешайте только те, которым доверяете.
        </Typography>
        {request &&
          Object.entries(request.servers).map(([name, config]) => (
            <Box key={name} data-testid="mcp-server" sx={{ mb: 1.5 }}>
              <Typography variant="subtitle2">{name}</Typography>
              {describeServerRun(config).map(({ label, value }) => (
                <Box key={label} data-testid="mcp-detail" sx={{ mt: 0.5 }}>
                  <Typography variant="caption" sx={{ color: 'rgba(255,255,255,0.6)' }}>
                    {label}
                  </Typography>
                  <Box
                    component="code"
                    sx={{ display: 'block', p: 1, borderRadius: 1, bgcolor: 'rgba(255,255,255,0.08)', wordBreak: 'break-all', fontSize: 13 }}
                  >
                    {value}
                  </Box>
                </Box>
              ))}
            </Box>
          ))}
      </DialogContent>
      <DialogActions>
        <Button onClick={() => store.answer(false)}>Без инструментов</Button>
        <Button variant="contained" onClick={() => store.answer(true)}>
          Разрешить
        </Button>
      </DialogActions>
    </Dialog>
  );
});
