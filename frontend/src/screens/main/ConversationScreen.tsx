import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { reaction } from 'mobx';
import { observer } from 'mobx-react-lite';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import IconButton from '@mui/material/IconButton';
import InputBase from '@mui/material/InputBase';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Switch from '@mui/material/Switch';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import Block from '@mui/icons-material/Block';
import Check from '@mui/icons-material/Check';
import Clear from '@mui/icons-material/Clear';
import Close from '@mui/icons-material/Close';
import DeleteOutline from '@mui/icons-material/DeleteOutlined';
import Edit from '@mui/icons-material/Edit';
import KeyboardArrowDown from '@mui/icons-material/KeyboardArrowDown';
import RecordVoiceOver from '@mui/icons-material/RecordVoiceOver';
import Save from '@mui/icons-material/Save';
import Send from '@mui/icons-material/Send';
import StopCircleOutlined from '@mui/icons-material/StopCircleOutlined';
import VolumeUp from '@mui/icons-material/VolumeUp';
import FileDownloadOutlined from '@mui/icons-material/FileDownloadOutlined';
import { MarkdownAnswer } from '../../components/MarkdownAnswer';
import { useInjection } from '../../di/ContainerContext';
import { TYPES } from '../../di/types';
import type { AssistantService } from '../../services/AssistantService';
import type { ConversationService } from '../../services/ConversationService';
import type { ExportService } from '../../services/ExportService';
import type { RecognitionService } from '../../services/RecognitionService';
import type { HotkeyService } from '../../services/HotkeyService';
import type { AppStore } from '../../stores/AppStore';
import type { AssistantAnswer, AssistantMessagesStore } from '../../stores/AssistantMessagesStore';
import type { AudioSessionMessagesStore, TranscriptMessage } from '../../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../../stores/DialogStore';
import type { SettingsStore } from '../../stores/SettingsStore';
import { secondsText } from '../../ui/seconds';
import { RoleStatusChips } from './RoleStatusChips';

/** "mm:ss" from seconds; minutes beyond 99 take more digits. */
export function formatTimer(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

const ANSWERS_AWAY_PX = 200;
const TRANSCRIPT_AWAY_PX = 50;
const DELETE_ARM_MS = 2000;

/** The device a role hears, as the start screen names it. */
function deviceLabel(name: string, followsDefault: boolean | undefined): string {
  if (!followsDefault) return name;
  return name ? `Как в системе — ${name}` : 'Как в системе';
}

const SoundMenu = observer(function SoundMenu() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const recognition = useInjection<RecognitionService>(TYPES.RecognitionService);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [busyRoles, setBusyRoles] = useState<Record<string, boolean>>({});
  const toggleRole = async (key: string) => {
    setBusyRoles((b) => ({ ...b, [key]: true }));
    try {
      await recognition.toggleRoleDevice(key);
    } finally {
      setBusyRoles((b) => ({ ...b, [key]: false }));
    }
  };
  return (
    <>
      <Tooltip title="Управление звуком">
        <IconButton aria-label="Управление звуком" onClick={(e) => setAnchor(e.currentTarget)}>
          <VolumeUp />
        </IconButton>
      </Tooltip>
      <Menu anchorEl={anchor} open={anchor !== null} onClose={() => setAnchor(null)}>
        <MenuItem onClick={() => void recognition.toggleAllDevices()}>{dialog.isAllDevicesEnabled() ? 'Выключить все' : 'Включить все'}</MenuItem>
        {[...dialog.getTemplateRolesList()].map(([key, entry]) => {
          const enabled = entry.deviceEnabled !== false;
          return (
            <Box key={key} data-testid={`sound-role-${key}`} sx={{ display: 'flex', alignItems: 'center', gap: 1.5, px: 2, py: 1, minWidth: 340 }}>
              <Box sx={{ flexGrow: 1, minWidth: 0 }}>
                <Typography variant="body2">{entry.roleName}</Typography>
                <Typography variant="caption" sx={{ color: 'rgba(255,255,255,0.6)' }} noWrap component="div">
                  {deviceLabel(entry.audioDeviceID ? (dialog.getAudioDeviceName(entry.audioDeviceID) ?? entry.audioDeviceID) : '', entry.followDefault)}
                </Typography>
              </Box>
              {busyRoles[key] && <CircularProgress size={16} />}
              <IconButton
                aria-label={enabled ? `Выключить: ${entry.roleName}` : `Включить: ${entry.roleName}`}
                onClick={() => void toggleRole(key)}
                sx={{ bgcolor: enabled ? '#2e7d32' : '#c62828', color: '#fff', width: 36, height: 36, '&:hover': { bgcolor: enabled ? '#1b5e20' : '#8e0000' } }}
              >
                {enabled ? <RecordVoiceOver fontSize="small" /> : <Block fontSize="small" />}
              </IconButton>
              <Box sx={{ display: 'flex', alignItems: 'center' }}>
                <Switch size="small" checked={dialog.isRoleAutoSendEnabled(key)} onChange={(e) => dialog.setRoleAutoSendStatus(key, e.target.checked)} slotProps={{ input: { 'aria-label': `Авто: ${entry.roleName}` } }} />
                <Typography variant="caption">Авто</Typography>
              </Box>
            </Box>
          );
        })}
      </Menu>
    </>
  );
});

/**
 * "Экспорт": the transcript and the answers of this conversation as one
 * Markdown file; a save dialog in the program's window, a download in a browser.
 */
function ExportButton() {
  const exporter = useInjection<ExportService>(TYPES.ExportService);
  return (
    <Tooltip title="Экспорт">
      <IconButton aria-label="Экспорт" onClick={() => void exporter.exportConversation()}>
        <FileDownloadOutlined />
      </IconButton>
    </Tooltip>
  );
}

const Header = observer(function Header() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const conversation = useInjection<ConversationService>(TYPES.ConversationService);
  const recognition = useInjection<RecognitionService>(TYPES.RecognitionService);
  const appStore = useInjection<AppStore>(TYPES.AppStore);
  const [seconds, setSeconds] = useState(0);
  const [ending, setEnding] = useState(false);
  const hotkeys = useInjection<HotkeyService>(TYPES.HotkeyService);
  const ended = dialog.endedForLackOfMinutes;
  // The conversation's time stops with it.
  useEffect(() => {
    if (ended) return;
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [ended]);
  useEffect(() => {
    hotkeys.registerHandler('toggle_audio_input', () => void recognition.toggleAllDevices());
    return () => hotkeys.unregisterHandler('toggle_audio_input');
  }, [hotkeys, recognition]);
  const end = async () => {
    setEnding(true);
    try {
      await conversation.endChatSession();
    } finally {
      setEnding(false);
      setSeconds(0);
      dialog.setChatStatus(false);
      appStore.setNavBarIsBlocked(false);
      appStore.setOpenTool('templates');
      appStore.setToolsScreenIsCollapsed(false);
    }
  };
  return (
    <Box component="header" sx={{ display: 'flex', alignItems: 'center', gap: 1.5, px: 2, py: 1, borderBottom: '1px solid rgba(255,255,255,0.12)' }}>
      <Tooltip title="Завершить диалог">
        <span>
          <IconButton aria-label="Завершить диалог" onClick={() => void end()} disabled={ending} sx={{ color: '#ef5350' }}>
            {ending ? <CircularProgress size={22} color="inherit" /> : <StopCircleOutlined />}
          </IconButton>
        </span>
      </Tooltip>
      <Typography data-testid="timer" sx={{ fontVariantNumeric: 'tabular-nums', minWidth: 52 }}>
        {formatTimer(seconds)}
      </Typography>
      <Typography variant="subtitle1" noWrap sx={{ flexGrow: 1, fontWeight: 600 }}>
        {dialog.currentTemplate?.title}
      </Typography>
      <RoleStatusChips />
      <ExportButton />
      <SoundMenu />
    </Box>
  );
});

/** Shown on the screen of a conversation that the service ended for lack of minutes, until the user leaves it. */
export const ENDED_FOR_LACK_OF_MINUTES = 'Разговор завершён: закончились минуты';

const EndedNote = observer(function EndedNote() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  if (!dialog.endedForLackOfMinutes) return null;
  return (
    <Alert severity="warning" data-testid="conversation-ended" sx={{ borderRadius: 0 }}>
      {ENDED_FOR_LACK_OF_MINUTES}
    </Alert>
  );
});

/** A streaming answer is drawn again at most this often, with the text it has by then. */
const ANSWER_REDRAW_MS = 50;

/**
 * One answer. A streaming answer changes up to a hundred times a second;
 * drawing its Markdown each time would keep the main thread busy, so it is
 * drawn at most every 50 ms, on the next frame.
 */
function AnswerItem({ answer }: { answer: AssistantAnswer }) {
  const [content, setContent] = useState(answer.content);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame: number | undefined;
    let drawn = 0;
    const draw = () => {
      timer = undefined;
      frame = requestAnimationFrame(() => {
        frame = undefined;
        drawn = performance.now();
        setContent(answer.content);
      });
    };
    const dispose = reaction(
      () => answer.content,
      () => {
        if (timer !== undefined || frame !== undefined) return;
        timer = setTimeout(draw, Math.max(0, drawn + ANSWER_REDRAW_MS - performance.now()));
      },
    );
    setContent(answer.content);
    return () => {
      dispose();
      clearTimeout(timer);
      if (frame !== undefined) cancelAnimationFrame(frame);
    };
  }, [answer]);
  return (
    <Box data-testid="answer" sx={{ display: 'flex', alignItems: 'flex-start', gap: 2, mb: 2, pb: 2, borderBottom: '1px solid rgba(255,255,255,0.08)' }}>
      <Box sx={{ flexGrow: 1, minWidth: 0 }}>{content ? <MarkdownAnswer content={content} /> : <CircularProgress size={18} />}</Box>
      <AnswerLatency answer={answer} />
    </Box>
  );
}

/** How long after the phrase ended the answer's first words came. */
const AnswerLatency = observer(function AnswerLatency({ answer }: { answer: AssistantAnswer }) {
  if (answer.firstTextAfter === undefined) return null;
  return (
    <Tooltip title="Время от конца реплики до первых слов ответа">
      <Typography data-testid="answer-latency" variant="caption" sx={{ flexShrink: 0, mt: 0.5, fontSize: 12, color: 'rgba(255,255,255,0.45)', fontVariantNumeric: 'tabular-nums' }}>
        {secondsText(answer.firstTextAfter)}
      </Typography>
    </Tooltip>
  );
});

const AnswersPane = observer(function AnswersPane({ heightPercent, paneRef, onAway }: { heightPercent: number; paneRef: React.RefObject<HTMLDivElement | null>; onAway: (away: boolean) => void }) {
  const store = useInjection<AssistantMessagesStore>(TYPES.AssistantMessagesStore);
  const settings = useInjection<SettingsStore>(TYPES.SettingsStore);
  const answers = store.getAssistantResponses();
  const away = useRef(false);
  const toBottom = useCallback(() => {
    const el = paneRef.current;
    if (el && !away.current) el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [paneRef]);
  useEffect(toBottom, [answers.length, toBottom]);
  useEffect(() => {
    const timer = setInterval(toBottom, 2000);
    return () => clearInterval(timer);
  }, [toBottom]);
  return (
    <Box
      ref={paneRef}
      data-testid="answers"
      onScroll={(e) => {
        const el = e.currentTarget;
        away.current = el.scrollHeight - el.scrollTop - el.clientHeight > ANSWERS_AWAY_PX;
        onAway(away.current);
      }}
      sx={{
        // The transcript keeps its share; when both shares exceed the body, the answers give way.
        flex: `0 1 ${heightPercent}%`,
        minHeight: 0,
        overflowY: 'auto',
        px: 3,
        py: 2,
        fontSize: `${settings.responseFontSize}px`,
        '& table': { borderCollapse: 'collapse', my: 1 },
        '& th, & td': { border: '1px solid rgba(255,255,255,0.25)', px: 1, py: 0.5 },
        '& pre': { bgcolor: 'rgba(255,255,255,0.06)', p: 1.5, borderRadius: 1, overflowX: 'auto' },
        '& a': { color: '#b39ddb' },
      }}
    >
      {answers.map((answer) => (
        <AnswerItem key={answer.id} answer={answer} />
      ))}
    </Box>
  );
});

const TranscriptRow = observer(function TranscriptRow({ message, armed, onArm }: { message: TranscriptMessage; armed: boolean; onArm: (id: string | null) => void }) {
  const store = useInjection<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore);
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const assistant = useInjection<AssistantService>(TYPES.AssistantService);
  const textRef = useRef<HTMLSpanElement>(null);
  const startEdit = () => {
    store.setEdit(message.id);
    requestAnimationFrame(() => {
      const el = textRef.current;
      if (!el) return;
      el.focus();
      const range = document.createRange();
      range.selectNodeContents(el);
      range.collapse(false);
      const selection = window.getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
    });
  };
  const cancel = () => {
    if (textRef.current) textRef.current.textContent = message.message;
    store.cancelEdit(message.id);
  };
  const save = () => store.saveEdit(message.id, (textRef.current?.textContent ?? '').trim());
  const look = message.isPartial
    ? { color: 'rgba(255,255,255,0.55)', fontStyle: 'italic' }
    : message.echo
      ? { color: 'rgba(255,255,255,0.5)', border: '1px dashed rgba(255,255,255,0.18)' }
      : message.role === 'speaker'
        ? { color: '#fff', bgcolor: 'rgba(38,147,127,0.16)' }
        : { color: '#fff', bgcolor: 'rgba(100,59,167,0.18)' };
  return (
    <Box
      data-testid="transcript-row"
      data-partial={message.isPartial ? 'true' : 'false'}
      data-echo={message.echo ? 'true' : 'false'}
      sx={{ display: 'flex', alignItems: 'flex-start', gap: 1, px: 1.5, py: 0.75, borderRadius: 1, mb: 0.5, ...look }}
    >
      <Typography component="div" sx={{ flexGrow: 1, minWidth: 0, wordBreak: 'break-word' }}>
        <b>{dialog.getRoleName(message.role)}: </b>
        <span ref={textRef} contentEditable={message.edit} suppressContentEditableWarning style={message.edit ? { outline: '1px solid #8952e0', padding: '0 2px' } : undefined}>
          {message.message}
        </span>
        {message.echo && (
          <Tooltip title="Похоже, микрофон услышал собеседника из динамиков: эта реплика не отправляется сама">
            <Typography component="span" variant="caption" data-testid="echo-label" sx={{ ml: 1, px: 0.75, py: 0.1, borderRadius: 1, bgcolor: 'rgba(255,255,255,0.08)', whiteSpace: 'nowrap' }}>
              эхо собеседника
            </Typography>
          </Tooltip>
        )}
      </Typography>
      {message.echo && !message.edit && (
        <Button size="small" onClick={() => assistant.sendPhraseAnyway(message.id)} sx={{ flexShrink: 0, textTransform: 'none', py: 0, minHeight: 28, color: '#b39ddb' }}>
          Отправить всё равно
        </Button>
      )}
      {message.edit && (
        <Tooltip title="Сохранить">
          <IconButton size="small" aria-label="Сохранить" onClick={save}>
            <Save fontSize="small" />
          </IconButton>
        </Tooltip>
      )}
      <Tooltip title={message.edit ? 'Отменить' : 'Редактировать'}>
        <IconButton size="small" aria-label={message.edit ? 'Отменить' : 'Редактировать'} onClick={message.edit ? cancel : startEdit}>
          {message.edit ? <Close fontSize="small" /> : <Edit fontSize="small" />}
        </IconButton>
      </Tooltip>
      <Tooltip title={armed ? 'Подтвердить удаление' : 'Удалить'}>
        <IconButton
          size="small"
          aria-label={armed ? 'Подтвердить удаление' : 'Удалить'}
          onClick={() => {
            if (armed) {
              onArm(null);
              store.deleteMessage(message.id);
            } else onArm(message.id);
          }}
          sx={armed ? { color: '#ef5350' } : undefined}
        >
          {armed ? <Check fontSize="small" /> : <DeleteOutline fontSize="small" />}
        </IconButton>
      </Tooltip>
    </Box>
  );
});

const TranscriptPane = observer(function TranscriptPane({ chosenRole }: { chosenRole: React.RefObject<string> }) {
  const store = useInjection<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore);
  const assistant = useInjection<AssistantService>(TYPES.AssistantService);
  const hotkeys = useInjection<HotkeyService>(TYPES.HotkeyService);
  const messages = store.getMessages();
  const ref = useRef<HTMLDivElement>(null);
  const away = useRef(false);
  const [armed, setArmed] = useState<string | null>(null);
  const armTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const arm = (id: string | null) => {
    clearTimeout(armTimer.current);
    setArmed(id);
    if (id) armTimer.current = setTimeout(() => setArmed(null), DELETE_ARM_MS);
  };
  useEffect(() => () => clearTimeout(armTimer.current), []);
  // The keyboard commands act like the send and delete buttons, under the same condition.
  useEffect(() => {
    const hasContent = () => store.getMessages().length > 0 || store.inputText.trim() !== '';
    hotkeys.registerHandler('send_message', () => {
      if (store.hasSendable(store.inputText)) assistant.sendTranscript(store.inputText, chosenRole.current);
    });
    hotkeys.registerHandler('delete_all_messages', () => {
      if (hasContent()) store.deleteAll();
    });
    return () => {
      hotkeys.unregisterHandler('send_message');
      hotkeys.unregisterHandler('delete_all_messages');
    };
  }, [hotkeys, store, assistant, chosenRole]);
  useEffect(() => {
    const el = ref.current;
    if (el && !away.current) el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [messages.length]);
  return (
    <Box
      ref={ref}
      data-testid="transcript"
      onScroll={(e) => {
        const el = e.currentTarget;
        away.current = el.scrollHeight - el.scrollTop - el.clientHeight > TRANSCRIPT_AWAY_PX;
      }}
      sx={{ flexGrow: 1, overflowY: 'auto', px: 2, py: 1 }}
    >
      {messages.map((m) => (
        <TranscriptRow key={m.id} message={m} armed={armed === m.id} onArm={arm} />
      ))}
    </Box>
  );
});

const MessageInput = observer(function MessageInput({ chosenRole }: { chosenRole: React.RefObject<string> }) {
  const store = useInjection<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore);
  const assistant = useInjection<AssistantService>(TYPES.AssistantService);
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const roles = Object.entries(dialog.currentTemplate?.roles ?? {});
  const initial = Math.max(0, roles.findIndex(([, r]) => r.type === 'microphone'));
  const [index, setIndex] = useState(initial);
  useEffect(() => setIndex(initial), [initial, dialog.currentTemplate]);
  const text = store.inputText;
  const empty = store.getMessages().length === 0 && text.trim() === '';
  // Echoes of the other side are sent only one by one, with their own button.
  const sendable = store.hasSendable(text);
  const role = roles[index] ?? roles[0];
  const roleKey = role?.[0] ?? 'microphone';
  // The send hotkey sends with the role chosen here.
  useEffect(() => {
    chosenRole.current = roleKey;
  }, [chosenRole, roleKey]);
  const send = () => assistant.sendTranscript(text, roleKey);
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, px: 2, py: 1.5, borderTop: '1px solid rgba(255,255,255,0.12)' }}>
      {roles.length > 0 && (
        <Box sx={{ flexGrow: 1, display: 'flex', alignItems: 'center', gap: 1, bgcolor: 'rgba(255,255,255,0.06)', borderRadius: 2, px: 1 }}>
          <Tooltip title={roles.length > 1 ? 'Нажмите для смены роли' : ''}>
            <Button size="small" onClick={() => setIndex((i) => (i + 1) % roles.length)} sx={{ textTransform: 'none', color: '#b39ddb', flexShrink: 0 }}>
              {`${role?.[1].name ?? ''}:`}
            </Button>
          </Tooltip>
          <InputBase
            multiline
            rows={2}
            placeholder="Введите сообщение..."
            value={text}
            onChange={(e) => store.setInputText(e.target.value)}
            sx={{ flexGrow: 1, py: 1 }}
          />
          {text && (
            <Tooltip title="Очистить">
              <IconButton size="small" aria-label="Очистить" onClick={() => store.setInputText('')}>
                <Clear fontSize="small" />
              </IconButton>
            </Tooltip>
          )}
        </Box>
      )}
      <Tooltip title="Удалить">
        <span>
          <IconButton aria-label="Удалить все" disabled={empty} onClick={() => store.deleteAll()}>
            <DeleteOutline />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title="Отправить">
        <span>
          <IconButton aria-label="Отправить" disabled={!sendable} onClick={send} color="primary" sx={{ bgcolor: sendable ? 'primary.main' : undefined, color: '#fff', '&:hover': { bgcolor: 'primary.dark' } }}>
            <Send />
          </IconButton>
        </span>
      </Tooltip>
    </Box>
  );
});

/** The open conversation: the answers above, the live transcript below, the input at the bottom. */
export function ConversationScreen() {
  const [answersHeight, setAnswersHeight] = useState(70);
  const [away, setAway] = useState(false);
  const body = useRef<HTMLDivElement>(null);
  const answers = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  const chosenRole = useRef('microphone');

  useLayoutEffect(() => {
    const move = (e: PointerEvent) => {
      if (!dragging.current || !body.current) return;
      const rect = body.current.getBoundingClientRect();
      const percent = ((e.clientY - rect.top) / rect.height) * 100;
      setAnswersHeight(Math.min(90, Math.max(10, percent)));
    };
    const up = () => {
      dragging.current = false;
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, []);

  const transcriptHeight = Math.max(25, 100 - answersHeight);
  return (
    <Box data-testid="conversation-screen" sx={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <Header />
      <EndedNote />
      <Box ref={body} sx={{ flexGrow: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
        <AnswersPane heightPercent={answersHeight} paneRef={answers} onAway={setAway} />
        <Box
          data-testid="divider"
          onPointerDown={(e) => {
            dragging.current = true;
            e.preventDefault();
          }}
          sx={{ position: 'relative', height: 8, flexShrink: 0, cursor: 'row-resize', bgcolor: 'rgba(255,255,255,0.08)', '&:hover': { bgcolor: 'rgba(137,82,224,0.4)' } }}
        >
          {away && (
            <Button
              size="small"
              variant="contained"
              startIcon={<KeyboardArrowDown />}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={() => {
                const el = answers.current;
                if (el) el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
                setAway(false);
              }}
              sx={{ position: 'absolute', left: '50%', top: -16, transform: 'translateX(-50%)', borderRadius: 4, py: 0.25, zIndex: 1 }}
            >
              Прокрутить вниз
            </Button>
          )}
        </Box>
        <Box data-testid="transcript-area" sx={{ flex: `0 0 ${transcriptHeight}%`, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
          <TranscriptPane chosenRole={chosenRole} />
          <MessageInput chosenRole={chosenRole} />
        </Box>
      </Box>
    </Box>
  );
}
