// The route table: which screen a location opens, and which routes the
// navigation offers for the server's view table.
import { describe, expect, it } from 'vitest';

import { SCREENS } from '../../src/core/screens';
import { ROUTES, navigationRoutes, routeOf, screenOf } from '../../src/routes';

describe('routes', () => {
  it.each([
    ['/', 'operations'],
    ['/admin/', 'operations'],
    ['/index.html', 'operations'],
    ['/admin/users/online', 'online_users'],
    ['/admin/users/online/', 'online_users'],
    ['/admin/bans', 'ban_list'],
    ['/admin/settings', 'settings'],
    ['/admin/chat', 'chat'],
    ['/admin/nowhere', null],
    ['/admin', null],
  ])('routes %s to %s', (path, screen) => {
    expect(screenOf(path)).toBe(screen);
  });

  it('offers the served views the server names, then the console and the settings', () => {
    const ids = (served: { id: string }[] | null) => navigationRoutes(served).map((r) => r.id);
    expect(ids(null)).toEqual(['operations', 'online_users', 'registered_users', 'channels', 'ban_list', 'link_servers', 'guild', 'chat', 'settings']);
    expect(ids([{ id: 'guild' }, { id: 'operations' }, { id: 'no_such_view' }])).toEqual(['operations', 'guild', 'chat', 'settings']);
  });

  it('draws every screen from exactly one route', () => {
    expect(ROUTES.map((r) => r.id)).toEqual([...SCREENS]);
    for (const screen of SCREENS) expect(routeOf(screen).id).toBe(screen);
  });
});
