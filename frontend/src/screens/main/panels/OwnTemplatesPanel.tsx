import { useEffect, useState } from 'react';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import IconButton from '@mui/material/IconButton';
import List from '@mui/material/List';
import ListItem from '@mui/material/ListItem';
import ListItemButton from '@mui/material/ListItemButton';
import ListItemText from '@mui/material/ListItemText';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import AddIcon from '@mui/icons-material/Add';
import DeleteOutline from '@mui/icons-material/DeleteOutlined';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import type { OwnTemplatesStore } from '../../../stores/OwnTemplatesStore';
import type { TemplateCreatorStore } from '../../../stores/TemplateCreatorStore';
import type { TemplateEditorStore } from '../../../stores/TemplateEditorStore';
import type { Template } from '../../../templates/types';

const MUTED = 'rgba(255, 255, 255, 0.6)';

/** "Мои сценарии": the user's own templates; choosing one opens it in the template editor. */
export const OwnTemplatesPanel = observer(function OwnTemplatesPanel() {
  const creator = useInjection<TemplateCreatorStore>(TYPES.TemplateCreatorStore);
  const editor = useInjection<TemplateEditorStore>(TYPES.TemplateEditorStore);
  const own = useInjection<OwnTemplatesStore>(TYPES.OwnTemplatesStore);
  const [pendingDelete, setPendingDelete] = useState<Template['id'] | null>(null);

  useEffect(() => {
    own.open();
    return () => own.close();
  }, [own]);

  const confirmDelete = async () => {
    const id = pendingDelete;
    setPendingDelete(null);
    if (id !== null) await editor.deleteOwn(id);
  };

  const { list, isFetching: loading } = own;
  const openId = creator.getCurrentlyOpenTemplateId();

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <Typography variant="h6" component="h2">
          Мои сценарии
        </Typography>
        <Tooltip title="Новый сценарий">
          <span>
            <IconButton aria-label="Новый сценарий" disabled={!creator.getIsEditMode()} onClick={() => editor.close()}>
              <AddIcon />
            </IconButton>
          </span>
        </Tooltip>
      </Box>
      {loading ? (
        <Typography variant="body2" sx={{ color: MUTED }}>
          Загрузка шаблонов...
        </Typography>
      ) : list.length === 0 ? (
        <Typography variant="body2" sx={{ color: MUTED }}>
          Собственные сценарии не созданы
        </Typography>
      ) : (
        <List dense disablePadding>
          {list.map((template) => {
            const open = template.id === openId;
            return (
              <ListItem
                key={template.id}
                disablePadding
                secondaryAction={
                  <IconButton edge="end" aria-label={`Удалить «${template.title}»`} disabled={open} onClick={() => setPendingDelete(template.id)}>
                    <DeleteOutline />
                  </IconButton>
                }
              >
                <ListItemButton disabled={open} selected={open} onClick={() => editor.open(template)} sx={{ borderRadius: 1 }}>
                  <ListItemText
                    primary={open ? `✓ ${template.title}` : template.title}
                    slotProps={{ primary: { sx: { fontWeight: open ? 700 : 400, wordBreak: 'break-word' } } }}
                  />
                </ListItemButton>
              </ListItem>
            );
          })}
        </List>
      )}
      <Dialog open={pendingDelete !== null} onClose={() => setPendingDelete(null)}>
        <DialogTitle>Подтверждение удаления</DialogTitle>
        <DialogContent>
          <DialogContentText>Вы уверены, что хотите удалить этот шаблон?</DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button color="inherit" onClick={() => setPendingDelete(null)}>
            Отмена
          </Button>
          <Button color="error" variant="contained" onClick={() => void confirmDelete()}>
            Удалить
          </Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
});
