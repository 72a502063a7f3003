// Guild peers: the request document of a peer, and the form's refusals.
import { afterEach, describe, expect, it } from 'vitest';

import Guild, { guildPeerRequest } from '../../../../src/features/guild/guild';
import { answering, mount, testContext, type, until } from '../../mount';

afterEach(() => {
  document.body.innerHTML = '';
});

describe('guild peers', () => {
  it('builds a peer document, refusing a port out of range', () => {
    expect(guildPeerRequest({ hostname: 'h', port: '70000', connectHost: '', enabled: true, key: '', autoReconnect: true, comment: '' })).toBeNull();
    expect(guildPeerRequest({ hostname: 'h', port: '8888', connectHost: '', enabled: true, key: '', autoReconnect: true, comment: '' }))
      .toEqual({ hostname: 'h', port: 8888, connectHost: null, enabled: true, key: null, autoReconnect: true, comment: '' });
  });

  it('the guild form shows why a key is refused, and a change that waits for a restart says so', async () => {
    const ctx = testContext();
    const { api, sent } = answering((method, _path, body) => {
      if (method === 'GET') return { body: { rows: [], availability: { ineligibleServers: [] }, running: false } };
      const key = (body as { key?: string }).key ?? '';
      if (key.length < 32) return { status: 400, body: { error: 'invalid_guild_peer' } };
      return { status: 201, body: { restartRequired: true } };
    });
    ctx.api = api;
    const root = mount(<Guild />, ctx);
    await until(() => sent.length > 0);
    [...root.querySelectorAll('button')].find((b) => b.textContent === 'Add')!.click();
    const dialog = await until(() => root.querySelector('[role=dialog]'));
    await type(dialog.querySelector<HTMLInputElement>('input[name=peer-host]')!, 'peer.example.net');
    await type(dialog.querySelector<HTMLInputElement>('input[name=peer-key]')!, 'abcd');
    dialog.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    const refused = await until(() => dialog.querySelector('p.error'));
    expect(refused.textContent).toContain('the key must be at least 32 hexadecimal digits');
    await type(dialog.querySelector<HTMLInputElement>('input[name=peer-key]')!, '00112233445566778899aabbccddeeff');
    dialog.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    const notice = await until(() => root.querySelector('p.notice'));
    expect(notice.textContent).toBe('Saved. The change takes effect after a restart.');
    expect(root.querySelector('[role=dialog]')).toBeNull();
  });
});
