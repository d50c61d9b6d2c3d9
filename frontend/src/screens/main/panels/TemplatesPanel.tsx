import { useEffect, useState } from 'react';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import List from '@mui/material/List';
import ListItemButton from '@mui/material/ListItemButton';
import ListItemText from '@mui/material/ListItemText';
import Typography from '@mui/material/Typography';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import type { TemplateService } from '../../../services/TemplateService';
import type { DialogStore } from '../../../stores/DialogStore';
import type { Template } from '../../../templates/types';

/** The templates to choose from: those loaded at start, then the user's own. */
export const TemplatesPanel = observer(function TemplatesPanel() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const templates = useInjection<TemplateService>(TYPES.TemplateService);
  const [own, setOwn] = useState<Template[]>([]);
  useEffect(() => {
    let alive = true;
    templates
      .getUserTemplates()
      .then((list) => alive && setOwn(list.map((t) => ({ ...t, isCustom: true }))))
      .catch((err) => console.error('Error loading the user templates:', err));
    return () => {
      alive = false;
    };
  }, [templates]);
  const entries = [...dialog.templates, ...own];
  const selected = dialog.currentTemplate;
  return (
    <Box>
      <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
        Шаблоны
      </Typography>
      <List dense disablePadding>
        {entries.map((t) => (
          <ListItemButton
            key={`${t.isCustom ? 'own' : 'public'}-${t.id}`}
            selected={selected?.id === t.id && selected?.code === t.code}
            disabled={dialog.chatIsOpen}
            onClick={() => dialog.setCurrentTemplate(t)}
            sx={{ borderRadius: 1, mb: 0.5 }}
          >
            <ListItemText primary={t.title} secondary={t.description} slotProps={{ secondary: { noWrap: true } }} />
          </ListItemButton>
        ))}
      </List>
    </Box>
  );
});
