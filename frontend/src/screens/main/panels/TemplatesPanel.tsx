import { useEffect, useState } from 'react';
import { observer } from 'mobx-react-lite';
import Box from '@mui/material/Box';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import InputAdornment from '@mui/material/InputAdornment';
import List from '@mui/material/List';
import ListItemButton from '@mui/material/ListItemButton';
import ListItemIcon from '@mui/material/ListItemIcon';
import ListItemText from '@mui/material/ListItemText';
import Skeleton from '@mui/material/Skeleton';
import Switch from '@mui/material/Switch';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import Clear from '@mui/icons-material/Clear';
import LockOpenOutlined from '@mui/icons-material/LockOpenOutlined';
import LockOutlined from '@mui/icons-material/LockOutlined';
import PersonOutlined from '@mui/icons-material/PersonOutlined';
import Search from '@mui/icons-material/Search';
import { useInjection } from '../../../di/ContainerContext';
import { TYPES } from '../../../di/types';
import type { DialogStore } from '../../../stores/DialogStore';
import type { TemplateCatalogueStore } from '../../../stores/TemplateCatalogueStore';
import { isSelectedEntry } from '../../../templates/catalogue';

/** "Шаблоны": the templates to choose from, with search and "Мои". */
export const TemplatesPanel = observer(function TemplatesPanel() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const catalogue = useInjection<TemplateCatalogueStore>(TYPES.TemplateCatalogueStore);
  const [searching, setSearching] = useState(false);

  useEffect(() => {
    catalogue.open();
    return () => catalogue.close();
  }, [catalogue]);

  const { query, own, list, isFetching: loading } = catalogue;
  const selectedTemplate = dialog.currentTemplate;
  const locked = dialog.chatIsOpen;

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <Typography variant="h6" component="h2" sx={{ flexGrow: 1 }}>
          Шаблоны
        </Typography>
        <IconButton
          aria-label="Поиск"
          onClick={() => {
            if (searching) catalogue.setQuery('');
            setSearching(!searching);
          }}
        >
          <Search />
        </IconButton>
        <FormControlLabel control={<Switch size="small" checked={own} onChange={(e) => catalogue.setOwn(e.target.checked)} />} label="Мои" sx={{ mr: 0 }} />
      </Box>
      {searching && (
        <TextField
          size="small"
          autoFocus
          placeholder="Поиск шаблонов..."
          value={query}
          onChange={(e) => catalogue.setQuery(e.target.value)}
          slotProps={{
            input: {
              endAdornment: query ? (
                <InputAdornment position="end">
                  <IconButton size="small" aria-label="Очистить поиск" onClick={() => catalogue.setQuery('')}>
                    <Clear fontSize="small" />
                  </IconButton>
                </InputAdornment>
              ) : undefined,
            },
          }}
        />
      )}
      {loading ? (
        <Box data-testid="templates-loading" sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} variant="rounded" height={40} />
          ))}
        </Box>
      ) : list.length === 0 ? (
        <Typography variant="body2" sx={{ color: 'rgba(255,255,255,0.6)', py: 1 }}>
          {query || own ? 'Шаблоны не найдены' : 'Нет доступных шаблонов'}
        </Typography>
      ) : (
        <List dense disablePadding>
          {list.map((t, i) => {
            const selected = isSelectedEntry(t, selectedTemplate);
            return (
              <ListItemButton
                key={`${t.isCustom ? 'own' : 'public'}-${t.id}-${i}`}
                selected={selected}
                disabled={locked}
                onClick={() => dialog.setCurrentTemplate(t)}
                sx={{ borderRadius: 1, mb: 0.5 }}
              >
                <ListItemText primary={t.title} />
                {t.isCustom && (
                  <ListItemIcon sx={{ minWidth: 0, ml: 1 }}>
                    <PersonOutlined fontSize="small" aria-label="Мой шаблон" />
                  </ListItemIcon>
                )}
                {locked && (
                  <ListItemIcon sx={{ minWidth: 0, ml: 1 }}>
                    {selected ? <LockOpenOutlined fontSize="small" /> : <LockOutlined fontSize="small" />}
                  </ListItemIcon>
                )}
              </ListItemButton>
            );
          })}
        </List>
      )}
      {locked && (
        <Typography variant="caption" sx={{ color: 'rgba(255,255,255,0.6)' }}>
          При активном диалоге смена шаблона невозможна.
        </Typography>
      )}
    </Box>
  );
});
