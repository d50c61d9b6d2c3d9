import { lazy, Suspense, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { reaction } from 'mobx';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import IconButton from '@mui/material/IconButton';
import MenuItem from '@mui/material/MenuItem';
import Skeleton from '@mui/material/Skeleton';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import AddIcon from '@mui/icons-material/Add';
import DeleteOutline from '@mui/icons-material/DeleteOutlined';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import type { TemplateService } from '../../../services/TemplateService';
import type { TemplateCreatorStore } from '../../../stores/TemplateCreatorStore';
import type { TemplateEditorStore } from '../../../stores/TemplateEditorStore';
import type { TemplateRole } from '../../../templates/types';
import {
  mcpJsonText,
  newFieldRow,
  newRoleFrom,
  previewFieldValues,
  previewSpeakerNames,
  restoreTemplate,
  saveRequest,
  type EditorField,
  type FieldRowType,
} from './templateForm';

// Monaco is megabytes: it is fetched only when the editor is shown, and the
// JSON checker (Ajv) only once something is typed into it.
const McpJsonEditor = lazy(() => import('./McpJsonEditor'));
const loadMcpValidation = () => import('./mcpValidation');

const MCP_EDITOR_HEIGHT = 300;
const MUTED = 'rgba(255, 255, 255, 0.6)';
const FRAME = 'rgba(255, 255, 255, 0.23)';
const REQUIRED = 'Обязательное поле';
const SAMPLE_PHRASE = '"Добрый день!"';

const ROLE_TYPES: Array<{ value: TemplateRole['type']; label: string }> = [
  { value: 'microphone', label: 'Микрофон' },
  { value: 'speaker', label: 'Динамик' },
];

const roleTypeOf = (role: TemplateRole) => (role.type === 'speaker' ? 'speaker' : 'microphone');
const roleTypeLabel = (role: TemplateRole) => (role.type === 'speaker' ? 'Динамик' : 'Микрофон');

function Section({ title, help, children }: { title: string; help?: ReactNode; children: ReactNode }) {
  return (
    <Box component="section" aria-label={title} sx={{ display: 'flex', flexDirection: 'column', gap: 2, p: 2.5, borderRadius: 2, bgcolor: 'rgba(255, 255, 255, 0.04)' }}>
      <Box>
        <Typography variant="h6" component="h3" sx={{ fontWeight: 600 }}>
          {title}
        </Typography>
        {help && (
          <Typography variant="body2" sx={{ color: MUTED }}>
            {help}
          </Typography>
        )}
      </Box>
      {children}
    </Box>
  );
}

/** A labelled input with its help line; `missing` appends the required-field mark to the label. */
function LabelledField({
  label,
  help,
  missing,
  children,
}: {
  label: string;
  help?: string;
  missing?: boolean;
  children: (id: string) => ReactNode;
}) {
  const id = useId();
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 0.5 }}>
      <Typography component="label" htmlFor={id} variant="subtitle2" sx={{ fontWeight: 600 }}>
        {label}
        {missing && (
          <Box component="span" sx={{ color: 'error.main', fontWeight: 400 }}>
            {` ${REQUIRED}`}
          </Box>
        )}
      </Typography>
      {help && (
        <Typography variant="caption" sx={{ color: MUTED }}>
          {help}
        </Typography>
      )}
      {children(id)}
    </Box>
  );
}

const MainInfo = observer(function MainInfo({ showMarks }: { showMarks: boolean }) {
  const store = useInjection<TemplateCreatorStore>(TYPES.TemplateCreatorStore);
  // Read here, not inside the render props below: those run in a component that is not observed.
  const title = store.getTemplateTitle();
  const description = store.getTemplateDescription();
  const system = store.getTemplateSystem();
  return (
    <Section title="Основная информация">
      <LabelledField label="Заголовок сценария" help="Название сценария. Отображается в списке сценариев" missing={showMarks && !title.trim()}>
        {(id) => (
          <TextField id={id} size="small" fullWidth placeholder="Введите заголовок сценария" value={title} onChange={(e) => store.setTitle(e.target.value)} />
        )}
      </LabelledField>
      <LabelledField label="Описание сценария" help="Описание сценария. Отображается в списке сценариев">
        {(id) => (
          <TextField
            id={id}
            size="small"
            fullWidth
            multiline
            minRows={2}
            placeholder="Введите описание сценария"
            value={description}
            onChange={(e) => store.setDescription(e.target.value)}
          />
        )}
      </LabelledField>
      <LabelledField
        label="Системный промт"
        help="Встроенные инструкции, которые определяют общее поведение искусственного интеллекта предоставляющего подсказки."
        missing={showMarks && !system.trim()}
      >
        {(id) => (
          <TextField
            id={id}
            size="small"
            fullWidth
            multiline
            minRows={4}
            placeholder="Введите системный промт"
            value={system}
            onChange={(e) => store.setSystem(e.target.value)}
          />
        )}
      </LabelledField>
    </Section>
  );
});

function RoleTypeSelect({ value, onChange, label }: { value: TemplateRole['type']; onChange: (type: TemplateRole['type']) => void; label: string }) {
  return (
    <TextField
      select
      size="small"
      value={value}
      onChange={(e) => onChange(e.target.value)}
      sx={{ minWidth: 140 }}
      slotProps={{ htmlInput: { 'aria-label': label }, select: { inputProps: { 'aria-label': label } } }}
    >
      {ROLE_TYPES.map((type) => (
        <MenuItem key={type.value} value={type.value}>
          {type.label}
        </MenuItem>
      ))}
    </TextField>
  );
}

const Roles = observer(function Roles({ showMarks }: { showMarks: boolean }) {
  const store = useInjection<TemplateCreatorStore>(TYPES.TemplateCreatorStore);
  const [key, setKey] = useState('');
  const [name, setName] = useState('');
  const [type, setType] = useState<TemplateRole['type']>('microphone');
  const roles = Object.entries(store.getTemplateRoles());
  const candidate = newRoleFrom(key, name, type);

  const add = () => {
    if (!candidate) return;
    store.addRole(...candidate);
    setKey('');
    setName('');
    setType('microphone');
  };

  const help = (
    <>
      Список ролей участников диалога. Роль - это обзличенное наименование того, кто ведет беседу.
      {showMarks && roles.length === 0 && (
        <Box component="span" sx={{ color: 'error.main' }}>
          {' Добавьте хотя бы одну роль'}
        </Box>
      )}
    </>
  );

  return (
    <Section title="Роли участников" help={help}>
      {roles.map(([roleKey, role]) => (
        <Box key={roleKey} data-testid={`role-${roleKey}`} sx={{ display: 'flex', alignItems: 'center', gap: 1.5, flexWrap: 'wrap' }}>
          <Typography sx={{ fontFamily: 'monospace', minWidth: 96 }}>{roleKey}</Typography>
          <Chip size="small" label={roleTypeLabel(role)} color={role.type === 'speaker' ? 'secondary' : 'primary'} />
          <TextField
            size="small"
            placeholder="Название роли"
            value={role.name}
            onChange={(e) => store.updateRole(roleKey, { ...role, name: e.target.value })}
            sx={{ flex: 1, minWidth: 160 }}
          />
          <RoleTypeSelect label="Тип роли" value={roleTypeOf(role)} onChange={(next) => store.updateRole(roleKey, { ...role, type: next })} />
          <Tooltip title="Удалить роль">
            <IconButton onClick={() => store.removeRole(roleKey)}>
              <DeleteOutline />
            </IconButton>
          </Tooltip>
        </Box>
      ))}
      {roles.length === 0 && (
        <Typography variant="body2" sx={{ color: 'warning.main' }}>
          Добавьте хотя бы одну роль для сохранения шаблона
        </Typography>
      )}
      <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5, pt: 1 }}>
        <Typography variant="subtitle2" sx={{ fontWeight: 600 }}>
          Добавить новую роль
        </Typography>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, flexWrap: 'wrap' }}>
          <TextField size="small" label="Ключ роли" placeholder="например: interviewer" value={key} onChange={(e) => setKey(e.target.value)} />
          <TextField
            size="small"
            label="Название роли"
            placeholder="например: Собеседующий"
            value={name}
            onChange={(e) => setName(e.target.value)}
            sx={{ flex: 1, minWidth: 160 }}
          />
          <RoleTypeSelect label="Тип новой роли" value={type} onChange={setType} />
          <IconButton aria-label="Добавить роль" color="primary" disabled={!candidate} onClick={add}>
            <AddIcon />
          </IconButton>
        </Box>
      </Box>
    </Section>
  );
});

function FieldRow({
  row,
  showMarks,
  onName,
  onChange,
  onRemove,
}: {
  row: EditorField;
  showMarks: boolean;
  onName: (name: string) => void;
  onChange: (patch: Partial<EditorField>) => void;
  onRemove: () => void;
}) {
  const multiline = row.type === 'multiline';
  return (
    <Box data-testid="field-row" sx={{ display: 'flex', flexDirection: 'column', gap: 1.5, p: 2, border: `1px solid ${FRAME}`, borderRadius: 1.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <Chip size="small" variant="outlined" label={multiline ? 'Многострочное поле' : 'Однострочное поле'} />
        <Tooltip title="Удалить поле" describeChild>
          <Button size="small" color="error" startIcon={<DeleteOutline />} onClick={onRemove}>
            Удалить
          </Button>
        </Tooltip>
      </Box>
      <LabelledField label="Наименование поля">
        {(id) => (
          <TextField
            id={id}
            size="small"
            fullWidth
            placeholder="Введите название поля"
            value={row.title}
            error={showMarks && !row.title}
            helperText={showMarks && !row.title ? REQUIRED : undefined}
            onChange={(e) => onChange({ title: e.target.value })}
          />
        )}
      </LabelledField>
      <LabelledField label="Шаблонное имя" help="Имя переменной в шаблоне для подстановки значения">
        {(id) => (
          <TextField
            id={id}
            size="small"
            fullWidth
            placeholder="Имя переменной в шаблоне"
            value={row.templateName}
            error={showMarks && !row.templateName}
            helperText={showMarks && !row.templateName ? REQUIRED : undefined}
            onChange={(e) => onName(e.target.value)}
          />
        )}
      </LabelledField>
      <LabelledField label="Значение по умолчанию" help="Значение, которое будет автоматически подставлено в поле при запуске диалога">
        {(id) => (
          <TextField
            id={id}
            size="small"
            fullWidth
            multiline={multiline}
            rows={multiline ? 3 : undefined}
            placeholder="Введите значение по умолчанию"
            value={row.defaultValue ?? ''}
            onChange={(e) => onChange({ defaultValue: e.target.value === '' ? null : e.target.value })}
          />
        )}
      </LabelledField>
    </Box>
  );
}

function Fields({
  rows,
  showMarks,
  setRows,
  store,
}: {
  rows: EditorField[];
  showMarks: boolean;
  setRows: (update: (rows: EditorField[]) => EditorField[]) => void;
  store: TemplateCreatorStore;
}) {
  const add = (type: FieldRowType) => setRows((current) => [...current, newFieldRow(type)]);
  const change = (key: string, patch: Partial<EditorField>) => setRows((current) => current.map((row) => (row.key === key ? { ...row, ...patch } : row)));
  return (
    <Section title="Дополнительные поля" help="Добавьте поля для ввода дополнительной информации. Необходимо заполнить наименование поля">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, flexWrap: 'wrap' }}>
        <Typography variant="subtitle2" sx={{ fontWeight: 600, mr: 1 }}>
          Добавить новое поле
        </Typography>
        <Button variant="outlined" size="small" startIcon={<AddIcon />} onClick={() => add('basic')}>
          Однострочное поле
        </Button>
        <Button variant="outlined" size="small" startIcon={<AddIcon />} onClick={() => add('multiline')}>
          Многострочное поле
        </Button>
      </Box>
      {rows.length === 0 ? (
        <Typography variant="body2" sx={{ color: MUTED }}>
          Дополнительные поля не добавлены
        </Typography>
      ) : (
        rows.map((row) => (
          <FieldRow
            key={row.key}
            row={row}
            showMarks={showMarks}
            onChange={(patch) => change(row.key, patch)}
            onName={(name) => {
              store.renameField(row.templateName, name);
              change(row.key, { templateName: name });
            }}
            onRemove={() => {
              store.removeField(row.templateName);
              setRows((current) => current.filter((other) => other.key !== row.key));
            }}
          />
        ))
      )}
    </Section>
  );
}

function McpServers({ text, error, onChange }: { text: string; error: string | null; onChange: (text: string) => void }) {
  return (
    <Section title="MCP Серверы" help="Укажите команды запуска MCP серверов (command, args, container)">
      <Box
        data-testid="mcp-frame"
        data-invalid={error ? 'true' : 'false'}
        sx={{ border: '1px solid', borderColor: error ? 'error.main' : FRAME, borderRadius: 1, overflow: 'hidden' }}
      >
        <Suspense fallback={<Skeleton variant="rectangular" height={MCP_EDITOR_HEIGHT} />}>
          <McpJsonEditor height={MCP_EDITOR_HEIGHT} value={text} onChange={onChange} />
        </Suspense>
      </Box>
      {error && (
        <Box role="alert" sx={{ color: 'error.main' }}>
          {error.split('\n').map((line, index) => (
            <Typography key={index} variant="body2" sx={{ fontFamily: 'monospace', whiteSpace: 'pre-wrap' }}>
              {line}
            </Typography>
          ))}
        </Box>
      )}
    </Section>
  );
}

const Preview = observer(function Preview({ rows }: { rows: EditorField[] }) {
  const store = useInjection<TemplateCreatorStore>(TYPES.TemplateCreatorStore);
  const templates = useInjection<TemplateService>(TYPES.TemplateService);
  const [first, second] = previewSpeakerNames(store.getTemplateRoles());
  const system = store.getTemplateSystem();
  const shown = system
    ? templates.processTemplateForPromptPreview(
        { id: 0, code: '', title: '', description: '', system, template: store.getTemplateText() },
        previewFieldValues(store.getTemplateFields(), rows),
      ).system
    : '';
  return (
    <Section title="Предпросмотр шаблона">
      <Box>
        <Typography variant="subtitle2" sx={{ fontWeight: 600 }}>
          Пример диалога
        </Typography>
        <Typography data-testid="preview-line" sx={{ fontFamily: 'monospace' }}>{`[${first}]: ${SAMPLE_PHRASE}`}</Typography>
        <Typography data-testid="preview-line" sx={{ fontFamily: 'monospace' }}>{`[${second}]: ${SAMPLE_PHRASE}`}</Typography>
      </Box>
      <Box>
        <Typography variant="subtitle2" sx={{ fontWeight: 600 }}>
          Системный промт
        </Typography>
        {system ? (
          <Box
            component="pre"
            data-testid="preview-system"
            sx={{ m: 0, p: 1.5, borderRadius: 1, bgcolor: 'rgba(0, 0, 0, 0.3)', whiteSpace: 'pre-wrap', wordBreak: 'break-word', fontFamily: 'monospace', fontSize: 13 }}
          >
            {`===Системный промт ===\n${shown}`}
          </Box>
        ) : (
          <Typography variant="body2" sx={{ color: MUTED }}>
            Системный промт не указан
          </Typography>
        )}
      </Box>
    </Section>
  );
});

/** The template editor in the work area: creates a template, or edits the own template opened in "Мои сценарии". */
export const TemplateEditor = observer(function TemplateEditor() {
  const store = useInjection<TemplateCreatorStore>(TYPES.TemplateCreatorStore);
  const editor = useInjection<TemplateEditorStore>(TYPES.TemplateEditorStore);
  // The draft lives in the store, so that it outlives this view while another panel is shown.
  const rows = store.getRows();
  const setRows = (update: (rows: EditorField[]) => EditorField[]) => store.setRows(update(store.getRows()));
  const [showMarks, setShowMarks] = useState(false);
  const saving = editor.isSaving;
  const mcpText = store.getMcpText() ?? mcpJsonText(store.getMCPServers());
  const [mcpError, setMcpError] = useState<string | null>(null);
  const alive = useRef(true);
  const id = store.getTemplateId();
  const editing = store.getIsEditMode();

  // Numbers the MCP text versions, so that a late check of an older text is dropped.
  const mcpVersion = useRef(0);

  const startOver = (nextRows: EditorField[] = []) => {
    mcpVersion.current += 1;
    store.setRows(nextRows);
    setShowMarks(false);
    store.setMcpText(null);
    setMcpError(null);
    store.setDraftOf(store.getTemplateId());
  };
  const startOverRef = useRef(startOver);
  startOverRef.current = startOver;

  const changeMcp = async (text: string) => {
    store.setMcpText(text);
    const version = ++mcpVersion.current;
    const { checkMcpJson } = await loadMcpValidation();
    if (!alive.current || version !== mcpVersion.current) return;
    const checked = checkMcpJson(text);
    if (checked.ok) {
      setMcpError(null);
      store.setMCPServers(checked.servers);
    } else {
      setMcpError(checked.message);
    }
  };
  const changeMcpRef = useRef(changeMcp);
  changeMcpRef.current = changeMcp;

  useEffect(() => {
    alive.current = true;
    // An own template deleted (in "Мои сценарии"): the editor starts over.
    const stop = reaction(
      () => editor.deletions,
      () => startOverRef.current(),
    );
    return () => {
      alive.current = false;
      stop();
    };
  }, [editor]);

  // Shown, another template opened or the open one left: the draft of this
  // template when the store holds one (the user came back from another
  // panel), else the template open for editing, if any.
  useEffect(() => {
    if (store.holdsDraftOf(id)) {
      const typed = store.getMcpText();
      if (typed !== null) void changeMcpRef.current(typed);
      return;
    }
    const restored = restoreTemplate(store, editor.openedTemplate());
    startOverRef.current(restored ?? []);
  }, [store, editor, id]);

  const save = async () => {
    const outcome = await editor.save(saveRequest(store, rows));
    if (!alive.current) return;
    if (outcome === 'invalid') setShowMarks(true);
    if (outcome === 'saved') startOver();
  };

  const cancel = () => {
    editor.close();
    startOver();
  };

  return (
    <Box data-testid="template-editor" sx={{ display: 'flex', flexDirection: 'column', gap: 3, p: 3, maxWidth: 960, mx: 'auto' }}>
      <Typography variant="h5" component="h2" sx={{ fontWeight: 600 }}>
        {editing ? 'Редактирование сценария' : 'Создание нового сценария'}
      </Typography>
      <MainInfo showMarks={showMarks} />
      <Roles showMarks={showMarks} />
      <Fields rows={rows} showMarks={showMarks} setRows={setRows} store={store} />
      <McpServers text={mcpText} error={mcpError} onChange={(text) => void changeMcp(text)} />
      <Preview rows={rows} />
      <Section title="Действия">
        <Box sx={{ display: 'flex', gap: 1.5 }}>
          <Button variant="contained" disabled={saving} onClick={() => void save()}>
            {saving ? 'Сохранение...' : editing ? 'Сохранить изменения' : 'Создать сценарий'}
          </Button>
          {editing && (
            <Button variant="outlined" color="inherit" disabled={saving} onClick={cancel}>
              Отменить изменения
            </Button>
          )}
        </Box>
      </Section>
    </Box>
  );
});
