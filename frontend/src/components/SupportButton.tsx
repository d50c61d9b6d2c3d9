import IconButton from '@mui/material/IconButton';
import Tooltip from '@mui/material/Tooltip';
import SupportAgentOutlined from '@mui/icons-material/SupportAgentOutlined';

/**
 * The round support button in the window's lower left corner. It does nothing
 * by itself: the support chat widget takes it over by its data-id.
 */
export function SupportButton() {
  return (
    <Tooltip title="Поддержка" placement="right">
      <IconButton
        data-id="helpbtn"
        aria-label="Поддержка"
        sx={{
          position: 'fixed',
          left: 14,
          bottom: 16,
          width: 48,
          height: 48,
          border: '2px solid #8952e0',
          color: '#fff',
          bgcolor: 'rgba(0, 0, 0, 0.35)',
          '&:hover': { bgcolor: 'rgba(137, 82, 224, 0.25)' },
        }}
      >
        <SupportAgentOutlined />
      </IconButton>
    </Tooltip>
  );
}
