import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

import type { ApiClient } from '../core/api';
import type { EventsHub } from '../core/events';
import type { Translator } from '../core/i18n';
import type { ServerStatus, Session } from '../core/status';
import type { Screen } from '../core/screens';

export interface AppContext {
  api: ApiClient;
  tr: Translator;
  status: ServerStatus;
  session: Session;
  hub: EventsHub;
  navigate: (screen: Screen) => void;
  // Bumped by every login: panels that failed while logged out read again.
  authEpoch: number;
  // While the login form covers the page (a restart or an expiry ended the
  // session), lists and panels stop reading again on their timers: each
  // read would only be refused.
  loginNeeded: boolean;
}

export const Ctx = createContext<AppContext | null>(null);

export function useApp(): AppContext {
  const ctx = useContext(Ctx);
  if (!ctx) throw new Error('no application context');
  return ctx;
}
