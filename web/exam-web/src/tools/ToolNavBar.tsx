// The bar above an open web view or the Immersive Reader: history and home (not for cloud
// documents), the title, the switch between split and full screen (on the exam pages), reload
// and close. Its height is the gap the native web view leaves below the element above it.

import { Box, IconButton, Tooltip, Typography } from '@mui/material';
import ArrowBack from '@mui/icons-material/ArrowBack';
import ArrowForward from '@mui/icons-material/ArrowForward';
import Close from '@mui/icons-material/Close';
import Fullscreen from '@mui/icons-material/Fullscreen';
import Home from '@mui/icons-material/Home';
import Refresh from '@mui/icons-material/Refresh';
import VerticalSplit from '@mui/icons-material/VerticalSplit';
import { useLayoutEffect, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useAppDispatch, useAppSelector } from '../store';
import { PRIMARY_VIEW, type DisplayMode } from '../store/ui';
import { NAV_BAR_HEIGHT } from './placement';
import { closeImmersiveReader, readerModeChanged } from './immersiveReader';
import { changeWebViewMode, closeWebView, navigateWebView } from './webViewFlows';

function Action({
  label,
  onClick,
  disabled,
  children,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <Tooltip title={label}>
      <span>
        <IconButton size="small" aria-label={label} onClick={onClick} disabled={disabled} sx={{ color: 'inherit' }}>
          {children}
        </IconButton>
      </span>
    </Tooltip>
  );
}

function ModeSwitch({ mode, onChange }: { mode: DisplayMode; onChange: (mode: DisplayMode) => void }) {
  const { t } = useTranslation();
  return mode === 'SplitScreen' ? (
    <Action label={t('webView.fullScreen')} onClick={() => onChange('FullScreen')}>
      <Fullscreen />
    </Action>
  ) : (
    <Action label={t('webView.splitScreen')} onClick={() => onChange('SplitScreen')}>
      <VerticalSplit />
    </Action>
  );
}

function Bar({ children }: { children: ReactNode }) {
  return (
    <Box
      id="tool-nav-bar"
      sx={{
        height: NAV_BAR_HEIGHT,
        flexShrink: 0,
        display: 'flex',
        alignItems: 'center',
        gap: 0.5,
        px: 1,
        bgcolor: 'grey.200',
        borderBottom: 1,
        borderColor: 'divider',
      }}
    >
      {children}
    </Box>
  );
}

// `modeSwitch`: whether the page offers split screen (the exam pages).
export function ToolNavBar({ modeSwitch }: { modeSwitch: boolean }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const props = useAppSelector((state) => state.webView.props);
  const loaded = useAppSelector((state) => state.webView.status?.event === 'Success');
  const primary = useAppSelector((state) => state.ui.activeToolsScreens.primary);

  if (primary?.view === PRIMARY_VIEW.IMMERSIVE_READER)
    return (
      <Bar>
        <Typography sx={{ flex: 1, px: 1, fontSize: 14 }} noWrap>
          {t('immersiveReader.title')}
        </Typography>
        <ModeSwitch mode={primary.mode} onChange={(mode) => dispatch(readerModeChanged(mode))} />
        <Action label={t('webView.close')} onClick={() => void dispatch(closeImmersiveReader())}>
          <Close />
        </Action>
      </Bar>
    );
  if (!props) return null;
  const cloud = props.navigationRestriction === 'CloudDocument';
  return (
    <Bar>
      <Action label={t('webView.back')} disabled={cloud} onClick={() => void dispatch(navigateWebView('back'))}>
        <ArrowBack />
      </Action>
      <Action label={t('webView.forward')} disabled={cloud} onClick={() => void dispatch(navigateWebView('forward'))}>
        <ArrowForward />
      </Action>
      <Action label={t('webView.home')} disabled={cloud} onClick={() => void dispatch(navigateWebView('home'))}>
        <Home />
      </Action>
      <Typography id="web-view-title" sx={{ flex: 1, px: 1, fontSize: 14 }} noWrap>
        {props.title}
      </Typography>
      {modeSwitch && (
        <ModeSwitch mode={props.displayMode} onChange={(mode) => void dispatch(changeWebViewMode(mode))} />
      )}
      <Action label={t('webView.refresh')} disabled={!loaded} onClick={() => void dispatch(navigateWebView('refresh'))}>
        <Refresh />
      </Action>
      <Action label={t('webView.close')} onClick={() => void dispatch(closeWebView())}>
        <Close />
      </Action>
    </Bar>
  );
}

// The bar over a page without a top bar (the login page): fixed right below the given element,
// across the whole window, while a web view is open.
export function ToolNavBarBelow({ elementId }: { elementId: string }) {
  const open = useAppSelector((state) => state.webView.props !== null);
  // Placed before the first paint, where the element's bottom edge is then.
  const bar = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (bar.current)
      bar.current.style.top = `${document.getElementById(elementId)?.getBoundingClientRect().bottom ?? 0}px`;
  }, [open, elementId]);
  if (!open) return null;
  return (
    <Box ref={bar} sx={{ position: 'fixed', top: 0, left: 0, right: 0, zIndex: 1100, bgcolor: 'background.paper' }}>
      <ToolNavBar modeSwitch={false} />
    </Box>
  );
}
