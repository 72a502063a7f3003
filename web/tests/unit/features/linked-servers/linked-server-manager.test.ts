import { describe, expect, it } from 'vitest';

import { linkFormOf, linkRequest } from '../../../../src/features/linked-servers/linked-server-manager';

describe('linked server editor', () => {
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
});
