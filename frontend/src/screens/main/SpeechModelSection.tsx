import { useEffect } from 'react';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import CheckCircleOutline from '@mui/icons-material/CheckCircleOutlineOutlined';
import Download from '@mui/icons-material/Download';
import ErrorOutline from '@mui/icons-material/ErrorOutlineOutlined';
import Refresh from '@mui/icons-material/Refresh';
import WarningAmber from '@mui/icons-material/WarningAmber';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { RecognitionModelService } from '../../services/RecognitionModelService';
import type { CustomLlmStore } from '../../stores/CustomLlmStore';
import type { DownloadProgress, RecognitionModelStore } from '../../stores/RecognitionModelStore';
import { megabytesText, sharePercent, shareText, timeLeftText } from '../../ui/downloadText';

const MUTED = 'rgba(255,255,255,0.7)';

const STAGE_TEXT: Record<Exclude<DownloadProgress['state'], 'downloading'>, string> = {
  verifying: 'Проверка архива…',
  unpacking: 'Распаковка…',
  checking: 'Проверка модели…',
};

function Frame({ children, testId }: { children: React.ReactNode; testId: string }) {
  return (
    <Box
      data-testid={testId}
      sx={{
        display: 'flex',
        flexDirection: 'column',
        gap: 1.5,
        p: 2,
        borderRadius: 2,
        border: '1px solid rgba(255,255,255,0.12)',
        bgcolor: 'rgba(255,255,255,0.04)',
      }}
    >
      {children}
    </Box>
  );
}

function Line({ icon, children, color }: { icon: React.ReactNode; children: React.ReactNode; color?: string }) {
  return (
    <Box sx={{ display: 'flex', alignItems: 'flex-start', gap: 1, color }}>
      <Box sx={{ display: 'flex', pt: '2px', flexShrink: 0 }}>{icon}</Box>
      <Typography variant="body2" sx={{ wordBreak: 'break-word' }}>
        {children}
      </Typography>
    </Box>
  );
}

function Progress({ download, cancelling, onCancel }: { download: DownloadProgress; cancelling: boolean; onCancel: () => void }) {
  const downloading = download.state === 'downloading';
  const share = sharePercent(download.received, download.total);
  return (
    <Box data-testid="model-download-progress" data-state={download.state} sx={{ display: 'flex', alignItems: 'center', gap: 2 }}>
      <Box sx={{ flexGrow: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 0.75 }}>
        <LinearProgress
          variant={downloading ? 'determinate' : 'indeterminate'}
          value={downloading ? share : undefined}
          color="secondary"
          aria-label="Загрузка модели распознавания"
          sx={{ height: 6, borderRadius: 3 }}
        />
        <Box sx={{ display: 'flex', gap: 2, color: MUTED, fontVariantNumeric: 'tabular-nums' }}>
          {downloading ? (
            <>
              <Typography variant="body2" data-testid="model-download-share">
                {shareText(download.received, download.total)}
              </Typography>
              <Typography variant="body2" data-testid="model-download-left">
                {timeLeftText(download.secondsLeft)}
              </Typography>
            </>
          ) : (
            <Typography variant="body2">{STAGE_TEXT[download.state as keyof typeof STAGE_TEXT]}</Typography>
          )}
        </Box>
      </Box>
      <Button variant="outlined" color="inherit" size="small" onClick={onCancel} disabled={cancelling} sx={{ flexShrink: 0 }}>
        Отменить
      </Button>
    </Box>
  );
}

/**
 * Offline mode's speech model, under its switch: while none is installed, the
 * offer to download one, the download's progress with its cancel, its failure
 * with a retry, or why nothing can be downloaded.
 */
export const SpeechModelSection = observer(function SpeechModelSection() {
  const custom = useInjection<CustomLlmStore>(TYPES.CustomLlmStore);
  const store = useInjection<RecognitionModelStore>(TYPES.RecognitionModelStore);
  const models = useInjection<RecognitionModelService>(TYPES.RecognitionModelService);
  const offline = custom.enabled;

  // Asked when the switch turns on, and when the screen is shown with it on.
  useEffect(() => {
    if (offline) void models.refresh();
  }, [offline, models]);

  if (!offline) return null;
  const { download, downloadError, installedNow, offer, cancelling } = store;

  if (installedNow && !download && !downloadError) {
    return (
      <Frame testId="speech-model">
        <Line icon={<CheckCircleOutline fontSize="small" />} color="#66bb6a">
          Модель распознавания установлена
        </Line>
      </Frame>
    );
  }
  if (store.hasInstalledModel && !download && !downloadError) return null;
  if (!store.listed) {
    if (!store.listError) return null;
    return (
      <Frame testId="speech-model">
        <Line icon={<ErrorOutline fontSize="small" />} color="#ef9a9a">
          {`Не удалось узнать, установлена ли модель распознавания речи: ${store.listError}`}
        </Line>
        <RefreshButton busy={store.isFetching} onClick={() => void models.refresh()} />
      </Frame>
    );
  }

  let body: React.ReactNode;
  if (download) {
    body = <Progress download={download} cancelling={cancelling} onCancel={() => void models.cancel()} />;
  } else if (downloadError) {
    body = (
      <>
        <Line icon={<ErrorOutline fontSize="small" />} color="#ef9a9a">
          <span data-testid="model-download-error">{downloadError.reason}</span>
        </Line>
        <Box>
          <Button variant="outlined" color="inherit" size="small" startIcon={<Refresh />} onClick={() => void models.download(downloadError.name)}>
            Повторить
          </Button>
        </Box>
      </>
    );
  } else if (offer) {
    body = (
      <Box>
        <Button variant="contained" color="secondary" startIcon={<Download />} onClick={() => void models.download(offer.name)}>
          {`Скачать модель распознавания (${megabytesText(offer.size)})`}
        </Button>
      </Box>
    );
  } else {
    body = (
      <>
        <Typography variant="body2" sx={{ color: MUTED }}>
          Модель распознавания недоступна для загрузки: нет связи с сервером моделей
        </Typography>
        <RefreshButton busy={store.isFetching} onClick={() => void models.refresh()} />
      </>
    );
  }
  return (
    <Frame testId="speech-model">
      <Line icon={<WarningAmber fontSize="small" />} color="#ffb74d">
        Модель распознавания речи не установлена
      </Line>
      {body}
    </Frame>
  );
});

function RefreshButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  return (
    <Box>
      <Button
        variant="outlined"
        color="inherit"
        size="small"
        disabled={busy}
        startIcon={busy ? <CircularProgress size={16} color="inherit" /> : <Refresh />}
        onClick={onClick}
      >
        Обновить
      </Button>
    </Box>
  );
}
