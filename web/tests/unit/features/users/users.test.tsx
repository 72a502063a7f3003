// The user lists: the request documents of their actions, and what the
// registered users' list says before there is any account.
import { afterEach, describe, expect, it } from 'vitest';

import { stringifyJson } from '../../../../src/core/json';
import { onlineActionRequest } from '../../../../src/features/users/online-users';
import RegisteredUsers, { adjustmentRequest, registeredActionRequest } from '../../../../src/features/users/registered-users';
import { answering, mount, testContext, type, until } from '../../mount';

afterEach(() => {
  document.body.innerHTML = '';
});

const emptyList = { rows: [], nextCursor: null, totalCount: 0, observedAtUtc: '2026-12-28T00:00:00Z' };

describe('user action requests', () => {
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
});

describe('empty states', () => {
  it('a server without accounts says who can log in and how to add one; a filter without match says nothing to show', async () => {
    const ctx = testContext();
    ctx.api = answering(() => ({ body: emptyList })).api;
    const root = mount(<RegisteredUsers />, ctx);
    const cell = () => root.querySelector('tbody td')?.textContent ?? '';
    await until(() => cell().includes('registered'));
    expect(cell()).toBe('No accounts yet. Only registered users can log in, unless Settings > Login allows unregistered logins. '
      + 'Add an account with “New account”.');
    await type(root.querySelector<HTMLInputElement>('input[name=filter]')!, 'nobody*');
    root.querySelector<HTMLFormElement>('form.row')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await until(() => cell() === 'Nothing to show.');
  });
});
