// The interface's routes, all under /admin/: the one table that both the
// navigation and the outlet are drawn from. The views the status document
// lists are shown in the navigation only when the server names them; the
// console and the settings always are. A view loaded on demand is imported
// here by its own name, which is the name of its embedded chunk.
import type { VNode } from 'preact';

import { Lazy } from './components/lazy';
import type { Screen } from './core/screens';
import { Operations } from './features/operations/operations';
import { Chat } from './features/console/chat';
import { Settings } from './features/settings/settings';

// What the shell hands to a screen it draws.
export interface Outlet {
  // Reads the status document again (a new interface language).
  reloadStatus: () => void;
  accessSaved: (passwordConfigured: boolean) => void;
}

interface RouteEntry {
  id: Screen;
  path: string;
  labelKey: string;
  // Listed by the server's view table (the status document's `routes`).
  served: boolean;
  view: (outlet: Outlet) => VNode;
}

export const ROUTES = [
  { id: 'operations', path: '/admin/operations', labelKey: 'views.operations', served: true, view: () => <Operations /> },
  {
    id: 'online_users', path: '/admin/users/online', labelKey: 'views.onlineUsers', served: true,
    view: () => <Lazy load={() => import('./features/users/online-users')} />,
  },
  {
    id: 'registered_users', path: '/admin/users/registered', labelKey: 'views.registeredUsers', served: true,
    view: () => <Lazy load={() => import('./features/users/registered-users')} />,
  },
  { id: 'channels', path: '/admin/channels', labelKey: 'views.channels', served: true, view: () => <Lazy load={() => import('./features/channels/channels')} /> },
  { id: 'ban_list', path: '/admin/bans', labelKey: 'views.banList', served: true, view: () => <Lazy load={() => import('./features/bans/ban-list')} /> },
  {
    id: 'link_servers', path: '/admin/linked-servers', labelKey: 'views.linkServers', served: true,
    view: () => <Lazy load={() => import('./features/linked-servers/link-servers')} />,
  },
  { id: 'guild', path: '/admin/guild', labelKey: 'views.guild', served: true, view: () => <Lazy load={() => import('./features/guild/guild')} /> },
  { id: 'chat', path: '/admin/chat', labelKey: 'views.chat', served: false, view: () => <Chat /> },
  { id: 'settings', path: '/admin/settings', labelKey: 'views.settings', served: false, view: (o) => <Settings onLocale={o.reloadStatus} onAccess={o.accessSaved} /> },
] as const satisfies readonly RouteEntry[];

export type { Screen };
export type Route = (typeof ROUTES)[number];

export const DEFAULT_SCREEN: Screen = 'operations';

export function routeOf(screen: Screen): Route {
  return ROUTES.find((r) => r.id === screen)!;
}

// The screen of a location path; "/" and "/admin/" open the default one,
// an unknown path gives null.
export function screenOf(pathname: string): Screen | null {
  const path = pathname.length > 1 && pathname.endsWith('/') && pathname !== '/admin/' ? pathname.slice(0, -1) : pathname;
  if (path === '/' || path === '/admin/' || path === '/index.html') return DEFAULT_SCREEN;
  return ROUTES.find((r) => r.path === path)?.id ?? null;
}

// The routes the navigation offers: a served view only when the server's
// view table names it (every one when the status document has no table).
export function navigationRoutes(served: readonly { id: string }[] | null): Route[] {
  return ROUTES.filter((r) => !r.served || served === null || served.some((s) => s.id === r.id));
}
