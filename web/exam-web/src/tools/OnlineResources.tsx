// The online resources of a question as cards: the type's picture, the title, how far the student
// may browse, and buttons that open the resource over the whole window or beside the question.

import { Box, Button, Stack, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import type { OnlineResource } from '../exam/model';
import { logError } from '../native/log';
import { useAppDispatch } from '../store';
import type { DisplayMode } from '../store/ui';
import { WEB_VIEW_TYPE } from '../store/trackedWebView';
import { ResourceIcon } from './icons';
import { resourceAddress } from './video';
import { openWebView } from './webViewFlows';

// A video address without a usable id opens nothing.
export const openResource = (resource: OnlineResource, displayMode: DisplayMode) => {
  const address = resourceAddress(resource.type, resource.url);
  if ('error' in address) {
    void logError(address.error);
    return null;
  }
  return openWebView({
    id: resource.id,
    url: address.url,
    title: resource.title,
    displayMode,
    navigationRestriction: resource.navigationRestriction,
    webViewType: WEB_VIEW_TYPE.ONLINE_RESOURCE,
  });
};

export function OnlineResourceCards({ resources }: { resources: OnlineResource[] }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  if (resources.length === 0) return null;
  const open = (resource: OnlineResource, mode: DisplayMode) => {
    const action = openResource(resource, mode);
    if (action) void dispatch(action);
  };
  return (
    <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1.5, my: 1 }}>
      {resources.map((resource) => (
        <Stack
          key={resource.id}
          className="online-resource"
          data-resource-id={resource.id}
          spacing={1}
          sx={{ border: 1, borderColor: 'divider', borderRadius: 1, p: 1.5, width: 240 }}
        >
          <Stack direction="row" spacing={1} alignItems="center">
            <ResourceIcon type={resource.type} />
            <Typography sx={{ fontFamily: 'metrik-medium' }} noWrap title={resource.title}>
              {resource.title}
            </Typography>
          </Stack>
          <Typography sx={{ fontSize: 13, color: 'text.secondary' }}>
            {t(`webView.restriction.${resource.navigationRestriction}`)}
          </Typography>
          <Stack direction="row" spacing={1}>
            <Button size="small" variant="outlined" onClick={() => open(resource, 'FullScreen')}>
              {t('webView.fullScreen')}
            </Button>
            <Button size="small" variant="outlined" onClick={() => open(resource, 'SplitScreen')}>
              {t('webView.splitScreen')}
            </Button>
          </Stack>
        </Stack>
      ))}
    </Box>
  );
}
