// The one web view the frontend tracks: what it was opened with and the last load message of its
// channel.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { NavigationRestriction } from '../exam/model';
import { logout } from './auth';
import type { DisplayMode } from './ui';

export const WEB_VIEW_TYPE = { EXTERNAL_TOOL: 0, ONLINE_RESOURCE: 1, EXTERNAL_LINK: 2 } as const;
export type WebViewType = (typeof WEB_VIEW_TYPE)[keyof typeof WEB_VIEW_TYPE];

export interface WebViewProps {
  id: string;
  url: string;
  title: string;
  displayMode: DisplayMode;
  navigationRestriction: NavigationRestriction;
  webViewType: WebViewType;
  allowTextCopy: boolean;
}

export type LoadEvent = 'Loading' | 'Success' | 'Error';
export interface LoadMessage {
  event: LoadEvent;
}

export interface WebViewState {
  props: WebViewProps | null;
  status: LoadMessage | null;
}

const initialState: WebViewState = { props: null, status: null };

export const webViewSlice = createSlice({
  name: 'webView',
  initialState,
  reducers: {
    webViewTracked: (state, action: PayloadAction<WebViewProps>) => {
      state.props = action.payload;
    },
    webViewStatusSet: (state, action: PayloadAction<LoadMessage | null>) => {
      state.status = action.payload;
    },
    webViewModeSet: (state, action: PayloadAction<DisplayMode>) => {
      if (state.props) state.props.displayMode = action.payload;
    },
    webViewForgotten: () => initialState,
  },
  extraReducers: (builder) => {
    builder.addCase(logout, () => initialState);
  },
});

export const { webViewTracked, webViewStatusSet, webViewModeSet, webViewForgotten } = webViewSlice.actions;
