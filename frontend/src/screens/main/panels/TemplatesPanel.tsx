import { useEffect, useMemo, useRef, useState } from 'react';
import { reaction } from 'mobx';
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
import type { TemplateService } from '../../../services/TemplateService';
import type { DialogStore } from '../../../stores/DialogStore';
import type { TemplateCreatorStore } from '../../../stores/TemplateCreatorStore';
import { CatalogueCache, catalogueList, SEARCH_DEBOUNCE_MS } from '../../../templates/catalogue';
import type { Template } from '../../../templates/types';

// One cache for the page's lifetime: the panel comes and goes.
const cache = new CatalogueCache();

/** "Шаблоны": the templates to choose from, with search and "Мои". */
export const TemplatesPanel = observer(function TemplatesPanel() {
  const dialog = useInjection<DialogStore>(TYPES.DialogStore);
  const templates = useInjection<TemplateService>(TYPES.TemplateService);
  const creator = useInjection<TemplateCreatorStore>(TYPES.TemplateCreatorStore);
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState('');
  const [own, setOwn] = useState(false);
  const [server, setServer] = useState<Template[]>([]);
  const [user, setUser] = useState<Template[]>([]);
  const [loading, setLoading] = useState(true);
  const alive = useRef(true);
  const current = useRef({ query, own });
  current.current = { query, own };

  const loadUser = async () => {
    try {
      const list = await templates.getUserTemplates();
      if (alive.current) setUser(list);
    } catch (err) {
      console.error('Error loading the own templates:', err);
    }
  };
  const loadServer = async (q: string, mine: boolean, fresh = false) => {
    try {
      const list = await cache.load(q, mine, () => templates.getServerTemplates(mine, q || undefined), fresh);
      // Only the answer to the latest search is shown.
      if (alive.current && current.current.query === q && current.current.own === mine) setServer(list);
    } catch (err) {
      console.error('Error loading the server templates:', err);
    }
  };

  // When the panel opens: the user's templates, then the plain server list.
  useEffect(() => {
    alive.current = true;
    void (async () => {
      await loadUser();
      await loadServer('', false);
      if (alive.current) setLoading(false);
    })();
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A change of the search text or of "Мои": the server list 300 ms after the last change.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const timer = setTimeout(() => void loadServer(query, own), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, own]);

  // The editor saved or deleted a template: both lists again, past the cache.
  useEffect(
    () =>
      reaction(
        () => creator.getShouldRefreshTemplates(),
        (refresh) => {
          if (!refresh) return;
          void (async () => {
            await loadUser();
            await loadServer(current.current.query, current.current.own, true);
            creator.setTemplateRefreshNeeded(false);
          })();
        },
        { fireImmediately: true },
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [creator],
  );

  const list = useMemo(() => catalogueList(own, query, server, dialog.templates, user), [own, query, server, dialog.templates, user]);
  const selectedCode = dialog.currentTemplate?.code;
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
            if (searching) setQuery('');
            setSearching(!searching);
          }}
        >
          <Search />
        </IconButton>
        <FormControlLabel control={<Switch size="small" checked={own} onChange={(e) => setOwn(e.target.checked)} />} label="Мои" sx={{ mr: 0 }} />
      </Box>
      {searching && (
        <TextField
          size="small"
          autoFocus
          placeholder="Поиск шаблонов..."
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          slotProps={{
            input: {
              endAdornment: query ? (
                <InputAdornment position="end">
                  <IconButton size="small" aria-label="Очистить поиск" onClick={() => setQuery('')}>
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
            const selected = selectedCode !== undefined && t.code === selectedCode;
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
