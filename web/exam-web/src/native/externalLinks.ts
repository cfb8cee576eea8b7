// Links that open in a web view over the whole window: the knowledge centre, the privacy policy,
// the backend's password reset and the help pages of other screens. They open as the tracked web
// view (`tools/webViewFlows.ts`), through the store the entry point binds here.

import type { UnknownAction } from '@reduxjs/toolkit';
import type { NavigationRestriction } from '../exam/model';
import type { AppThunk } from '../store';
import { openLink } from '../tools/webViewFlows';

export type { NavigationRestriction };

type Dispatch = (action: AppThunk<Promise<void>> | UnknownAction) => unknown;
let boundDispatch: Dispatch | null = null;

export function bindWebViews(dispatch: Dispatch): void {
  boundDispatch = dispatch;
}

// Opens a fixed link full-screen; `label` names the web view and is its title.
export async function openExternalLink(label: string, url: string, restriction: NavigationRestriction): Promise<void> {
  await boundDispatch?.(openLink(label, label, url, restriction));
}
