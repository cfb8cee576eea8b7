// The exam's external tools in the exam top bar: up to two as icon buttons, more behind one button
// with a menu. A tool opens its landing page beside the questions; clicking again closes it.

import { useState } from 'react';
import { IconButton, ListItemIcon, ListItemText, Menu, MenuItem, Tooltip } from '@mui/material';
import Handyman from '@mui/icons-material/Handyman';
import { useTranslation } from 'react-i18next';
import type { ExternalTool } from '../backend/calls';
import { useAppDispatch, useAppSelector } from '../store';
import type { DisplayMode } from '../store/ui';
import { WEB_VIEW_TYPE } from '../store/trackedWebView';
import { ToolIcon } from './icons';
import { closeWebView, openWebView } from './webViewFlows';

const ICON_BUTTONS = 2;

export const openTool = (tool: ExternalTool, displayMode: DisplayMode) =>
  openWebView({
    id: String(tool.id),
    url: tool.landingPageUrl,
    title: tool.title,
    displayMode,
    navigationRestriction: 'SinglePage',
    webViewType: WEB_VIEW_TYPE.EXTERNAL_TOOL,
  });

export function ExternalTools() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const tools = useAppSelector((state) => state.exam.examDetails?.externalTools ?? []);
  const openId = useAppSelector((state) => state.webView.props?.id ?? null);
  const [menuAt, setMenuAt] = useState<HTMLElement | null>(null);
  if (tools.length === 0) return null;

  const toggle = (tool: ExternalTool) =>
    void dispatch(openId === String(tool.id) ? closeWebView() : openTool(tool, 'SplitScreen'));

  if (tools.length <= ICON_BUTTONS)
    return tools.map((tool) => (
      <Tooltip key={tool.id} title={tool.title}>
        <IconButton
          aria-label={tool.title}
          aria-pressed={openId === String(tool.id)}
          data-tool-id={tool.id}
          onClick={() => toggle(tool)}
          sx={{ color: 'inherit' }}
        >
          <ToolIcon logo={tool.logo} />
        </IconButton>
      </Tooltip>
    ));
  return (
    <>
      <Tooltip title={t('webView.externalTools')}>
        <IconButton
          id="external-tools-button"
          aria-label={t('webView.externalTools')}
          onClick={(event) => (openId ? void dispatch(closeWebView()) : setMenuAt(event.currentTarget))}
          sx={{ color: 'inherit' }}
        >
          <Handyman />
        </IconButton>
      </Tooltip>
      <Menu anchorEl={menuAt} open={Boolean(menuAt)} onClose={() => setMenuAt(null)}>
        {tools.map((tool) => (
          <MenuItem
            key={tool.id}
            data-tool-id={tool.id}
            onClick={() => {
              setMenuAt(null);
              toggle(tool);
            }}
          >
            <ListItemIcon>
              <ToolIcon logo={tool.logo} />
            </ListItemIcon>
            <ListItemText>{tool.title}</ListItemText>
          </MenuItem>
        ))}
      </Menu>
    </>
  );
}
