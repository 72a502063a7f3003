// The request documents the views send, against the routes' documents.
import { describe, expect, it } from 'vitest';

import { onlineActionRequest } from '../../src/features/users/online-users';
import { adjustmentRequest, registeredActionRequest } from '../../src/features/users/registered-users';
import { addBanRequest, banSeconds, unbanRequest } from '../../src/features/bans/ban-list';
import { registeredChannelRequest } from '../../src/features/channels/channels';
import { linkFormOf, linkRequest } from '../../src/features/linked-servers/linked-server-manager';
import { guildPeerRequest } from '../../src/features/guild/guild';
import { snapshotOf, onlineTotal } from '../../src/features/operations/operations';
import { chatLine } from '../../src/features/console/chat';
import { stringifyJson } from '../../src/core/json';

describe('request documents', () => {
  it('builds user actions with a level only for setLevel and a reason only for the two bans', () => {
    // The routes refuse a level or a reason with any other action.
    const online = [
      ['disconnect', {}], ['toggleMuzzle', {}], ['toggleCloak', {}], ['nuke', {}], ['register', {}],
      ['setLevel', { level: 2 }], ['idBan', { reason: 'spam' }], ['ipBan', { reason: 'spam' }],
    ] as const;
    for (const [action, extra] of online) {
      expect(onlineActionRequest(action, ['a', 'b'], 2, 'spam')).toEqual({ action, names: ['a', 'b'], ...extra });
    }
    const registered = [
      ['delete', {}], ['toggleMuzzle', {}], ['toggleCloak', {}], ['setLevel', { level: 3 }], ['idBan', { reason: 'spam' }], ['ipBan', { reason: 'spam' }],
    ] as const;
    for (const [action, extra] of registered) {
      expect(registeredActionRequest(action, ['id'], 3, 'spam')).toEqual({ action, ids: ['id'], ...extra });
    }
    expect(onlineActionRequest('idBan', ['a'], null, ' ')).toEqual({ action: 'idBan', names: ['a'] });
  });

  it('sends point adjustments exactly, refusing zero and fractions', () => {
    expect(stringifyJson(adjustmentRequest('-9223372036854775808', 'fix'))).toBe('{"delta":-9223372036854775808,"reason":"fix"}');
    expect(adjustmentRequest('0', 'x')).toBeNull();
    expect(adjustmentRequest('1.5', 'x')).toBeNull();
  });

  it('builds bans, channels, links and guild peers', () => {
    expect(addBanRequest(' bob ', '', null, '')).toEqual({ username: 'bob', reason: '' });
    expect(addBanRequest('', '10.0.0.1', banSeconds('1', 'hours')!, 'r')).toEqual({ ipAddress: '10.0.0.1', durationSecs: 3600, reason: 'r' });
    expect(unbanRequest({ username: null, ipAddress: '10.0.0.1' })).toEqual({ ipAddress: '10.0.0.1', reason: '' });
    expect(registeredChannelRequest({ name: '#a', topic: '', private: false, minLevel: 'user', memberLimit: '', anonymous: false }))
      .toEqual({ name: '#a', topic: '', private: false, minLevel: 'user', memberLimit: null, anonymous: false });
    expect(guildPeerRequest({ hostname: 'h', port: '70000', connectHost: '', enabled: true, key: '', autoReconnect: true, comment: '' })).toBeNull();
    expect(guildPeerRequest({ hostname: 'h', port: '8888', connectHost: '', enabled: true, key: '', autoReconnect: true, comment: '' }))
      .toEqual({ hostname: 'h', port: 8888, connectHost: null, enabled: true, key: null, autoReconnect: true, comment: '' });
  });

  it('sends a link password only when typed, and always on create', () => {
    const stored = linkFormOf({ hostname: 'peer', port: 8888, enabled: true, hasPassword: true, authMode: 'password', compressionMode: 'max',
      autoReconnect: false, reconnectSeconds: 30, redirectTarget: true, comment: 'c', lanOverrideIp: null });
    const update = linkRequest(stored, false)!;
    expect(update).not.toHaveProperty('password');
    expect(update).toMatchObject({ hostname: 'peer', port: 8888, authentication: 'password', compressionMode: 'max', autoReconnect: false, reconnectSeconds: 30 });
    expect(linkRequest({ ...stored, password: 'pw' }, false)?.password).toBe('pw');
    expect(linkRequest(linkFormOf(null), true)?.password).toBe('');
    expect(linkRequest({ ...stored, port: '0' }, false)).toBeNull();
  });

  it('shows console channel messages with their kind, the text as text', () => {
    expect(chatLine({ channel: '#lobby', kind: 'public', sender: 'boss', text: '<b>hi</b>' })).toMatchObject({ channel: '#lobby', who: 'boss', text: '<b>hi</b>' });
    expect(chatLine({ channel: '#lobby', kind: 'joined', sender: 'amy', text: '' })).toMatchObject({ who: 'amy', text: '[joined]' });
    expect(chatLine('x')).toBeNull();
  });

  it('reads the metrics frame or a bare snapshot and sums the levels exactly', () => {
    const snap = { onlineUsersByLevel: [1, 2, 9007199254740993n, 0, 0, 0] };
    expect(snapshotOf({ epoch: 'e', sequence: 1, snapshot: snap })).toBe(snap);
    expect(snapshotOf(snap)).toBe(snap);
    expect(onlineTotal(snap)).toBe(9007199254740996n);
  });
});
