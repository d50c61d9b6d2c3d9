import { useState } from 'react';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Popover from '@mui/material/Popover';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import ErrorOutline from '@mui/icons-material/ErrorOutlineOutlined';
import MicOffOutlined from '@mui/icons-material/MicOffOutlined';
import RecordVoiceOver from '@mui/icons-material/RecordVoiceOver';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { DialogStore } from '../../stores/DialogStore';
import type { RecognitionStatusStore } from '../../stores/RecognitionStatusStore';

type ChipState = 'working' | 'failed' | 'stopped';

function RoleChip({ roleName, state, reason }: { roleName: string; state: ChipState; reason?: string }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const failed = state === 'failed';
  const hint = failed ? reason : state === 'stopped' ? 'Распознавание выключено' : 'Распознавание работает';
  return (
    <>
      <Tooltip title={hint} disableHoverListener={anchor !== null}>
        <Chip
          data-testid="role-status"
          data-state={state}
          size="small"
          label={roleName}
          icon={failed ? <ErrorOutline /> : state === 'stopped' ? <MicOffOutlined /> : <RecordVoiceOver />}
          color={failed ? 'error' : 'default'}
          variant={failed ? 'filled' : 'outlined'}
          aria-label={failed ? `Распознавание «${roleName}»: ${reason}` : `Распознавание «${roleName}»: ${hint}`}
          onClick={(e) => setAnchor(e.currentTarget)}
          sx={{
            maxWidth: 180,
            fontWeight: 500,
            ...(failed ? {} : { borderColor: 'rgba(255,255,255,0.23)', color: state === 'stopped' ? 'rgba(255,255,255,0.55)' : '#fff' }),
          }}
        />
      </Tooltip>
      <Popover
        open={anchor !== null}
        anchorEl={anchor}
        onClose={() => setAnchor(null)}
        anchorOrigin={{ vertical: 'bottom', horizontal: 'center' }}
        transformOrigin={{ vertical: 'top', horizontal: 'center' }}
        slotProps={{ paper: { sx: { mt: 1, p: 1.5, maxWidth: 360 } } }}
      >
        <Typography variant="subtitle2" sx={{ mb: failed ? 0.5 : 0 }}>
          {failed ? `Распознавание «${roleName}» не работает` : `«${roleName}»: ${hint}`}
        </Typography>
        {failed && (
          <Typography variant="body2" data-testid="role-status-reason" sx={{ color: 'rgba(255,255,255,0.8)', wordBreak: 'break-word' }}>
            {reason}
          </Typography>
        )}
      </Popover>
    </>
  );
}

/**
 * One chip per speaker role in the conversation header: how its recognition
 * is doing. A failed role is red; its reason shows on hover and, for touch,
 * on a tap.
 */
export const RoleStatusChips = observer(function RoleStatusChips() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const status = useInjection<RecognitionStatusStore>(TYPES.RecognitionStatusStore);
  const roles = [...dialog.getTemplateRolesList()];
  if (roles.length === 0) return null;
  return (
    <Box data-testid="role-statuses" sx={{ display: 'flex', alignItems: 'center', gap: 0.75, flexShrink: 0 }}>
      {roles.map(([key, entry]) => {
        const health = status.statusOf(key);
        const state: ChipState = health.state === 'failed' ? 'failed' : entry.deviceEnabled === false ? 'stopped' : 'working';
        return <RoleChip key={key} roleName={entry.roleName} state={state} reason={health.state === 'failed' ? health.reason : undefined} />;
      })}
    </Box>
  );
});
