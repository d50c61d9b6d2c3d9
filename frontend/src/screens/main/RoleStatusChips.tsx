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
import { SILENCE_BELOW_DBFS, type RecognitionStatusStore } from '../../stores/RecognitionStatusStore';
import { deviceTypeOf } from '../../templates/roleDevice';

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

/** The meter's scale: this level and below is an empty bar, 0 dBFS a full one. */
const METER_FLOOR_DBFS = -60;

/** How loud the role's sound is now: a small bar, empty at -60 dBFS and full at 0. */
const LevelMeter = observer(function LevelMeter({ roleKey, roleName }: { roleKey: string; roleName: string }) {
  const status = useInjection<RecognitionStatusStore>(TYPES.RecognitionStatusStore);
  const level = status.levelOf(roleKey);
  if (level === undefined) return null;
  const share = Math.min(1, Math.max(0, (level - METER_FLOOR_DBFS) / -METER_FLOOR_DBFS));
  const color = level < SILENCE_BELOW_DBFS ? 'rgba(255,255,255,0.35)' : level > -6 ? '#ffb74d' : '#66bb6a';
  return (
    <Tooltip title={`Громкость: ${Math.round(level)} дБ`}>
      <Box
        data-testid={`level-${roleKey}`}
        role="meter"
        aria-label={`Громкость «${roleName}»`}
        aria-valuemin={METER_FLOOR_DBFS}
        aria-valuemax={0}
        aria-valuenow={Math.round(level)}
        aria-valuetext={`${Math.round(level)} дБ`}
        sx={{ width: 40, height: 6, borderRadius: 3, bgcolor: 'rgba(255,255,255,0.12)', overflow: 'hidden', flexShrink: 0 }}
      >
        <Box sx={{ width: `${Math.round(share * 1000) / 10}%`, height: '100%', bgcolor: color, transition: 'width 150ms linear' }} />
      </Box>
    </Tooltip>
  );
});

/** What to check when a role hears nothing while the others are heard. */
function silenceHint(roleKey: string): string {
  return deviceTypeOf(roleKey) === 'LOOPBACK'
    ? 'Не слышно собеседника — проверьте устройство вывода'
    : 'Не слышно микрофона — проверьте устройство ввода';
}

/**
 * One chip per speaker role in the conversation header: how its recognition
 * is doing, with a meter of what it hears. A failed role is red; its reason
 * shows on hover and, for touch, on a tap. A role that has heard nothing for
 * a while as the others spoke gets a hint to check its device.
 */
export const RoleStatusChips = observer(function RoleStatusChips() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const status = useInjection<RecognitionStatusStore>(TYPES.RecognitionStatusStore);
  const roles = [...dialog.getTemplateRolesList()];
  if (roles.length === 0) return null;
  // A failed role's chip already says what is wrong.
  const hints = status.silentRoles.filter((key) => status.statusOf(key).state !== 'failed').map(silenceHint);
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, minWidth: 0, mr: 0.5 }}>
      {hints.length > 0 && (
        <Typography
          data-testid="silence-hint"
          role="status"
          variant="caption"
          sx={{ color: '#ffb74d', maxWidth: 300, lineHeight: 1.25, textAlign: 'right', flexShrink: 0 }}
        >
          {[...new Set(hints)].join('. ')}
        </Typography>
      )}
      <Box data-testid="role-statuses" sx={{ display: 'flex', alignItems: 'center', gap: 1.25, flexShrink: 0 }}>
        {roles.map(([key, entry]) => {
          const health = status.statusOf(key);
          const state: ChipState = health.state === 'failed' ? 'failed' : entry.deviceEnabled === false ? 'stopped' : 'working';
          return (
            <Box key={key} sx={{ display: 'flex', alignItems: 'center', gap: 0.75 }}>
              <RoleChip roleName={entry.roleName} state={state} reason={health.state === 'failed' ? health.reason : undefined} />
              <LevelMeter roleKey={key} roleName={entry.roleName} />
            </Box>
          );
        })}
      </Box>
    </Box>
  );
});
