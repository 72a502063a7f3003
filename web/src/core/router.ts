// Client-side routes of the interface, all under /admin/.
export type Screen =
  | 'operations' | 'online_users' | 'registered_users' | 'channels' | 'ban_list' | 'link_servers' | 'guild'
  | 'chat' | 'settings';

export const screenPaths: Readonly<Record<Screen, string>> = {
  operations: '/admin/operations',
  online_users: '/admin/users/online',
  registered_users: '/admin/users/registered',
  channels: '/admin/channels',
  ban_list: '/admin/bans',
  link_servers: '/admin/linked-servers',
  guild: '/admin/guild',
  chat: '/admin/chat',
  settings: '/admin/settings',
};

export const DEFAULT_SCREEN: Screen = 'operations';

// The screen of a location path; "/" and "/admin/" open the default one,
// an unknown path gives null.
export function screenOf(pathname: string): Screen | null {
  const path = pathname.length > 1 && pathname.endsWith('/') && pathname !== '/admin/' ? pathname.slice(0, -1) : pathname;
  if (path === '/' || path === '/admin/' || path === '/index.html') return DEFAULT_SCREEN;
  for (const [screen, p] of Object.entries(screenPaths)) if (p === path) return screen as Screen;
  return null;
}
