// The ban form: its duration in minutes, hours or days, said in words before
// the ban is made, the ban settings' default when none is typed.
import { afterEach, describe, expect, it } from 'vitest';

import BanList, { addBanRequest, banSeconds, unbanRequest } from '../../../../src/features/bans/ban-list';
import { ApiClient } from '../../../../src/core/api';
import { mount, testContext } from '../../mount';

afterEach(() => {
  document.body.innerHTML = '';
});

const tick = () => new Promise((r) => setTimeout(r, 20));

describe('ban form', () => {
  it.each([
    ['', 'days', null],
    ['31', 'days', 2678400],
    ['90', 'minutes', 5400],
    ['0', 'hours', 0],
    ['-1', 'days', undefined],
    ['1.5', 'hours', undefined],
    ['106751991167301', 'days', 9223372036854806400n],
  ] as const)('reads %s %s as %s seconds', (amount, unit, seconds) => {
    expect(banSeconds(amount, unit)).toBe(seconds);
  });

  it('says how long the ban lasts before it is made, and sends seconds', async () => {
    const posted: string[] = [];
    const ctx = testContext('en');
    ctx.api = new ApiClient(async (input, init) => {
      if (init?.method === 'POST') posted.push(String(init.body));
      const answer = String(input).includes('/settings/ban') ? { revision: 1, defaultBanTimeoutSecs: 2678400 } : { rows: [] };
      return new Response(JSON.stringify(answer), { headers: { 'content-type': 'application/json' } });
    });
    const root = mount(<BanList />, ctx);
    const preview = () => root.querySelector('[data-testid=ban-duration-preview]')!.textContent;
    for (let i = 0; i < 50 && !preview()?.includes('31 d'); i++) await tick();
    expect(preview()).toBe('Without a duration this ban lasts 31 d (the default).');
    const duration = root.querySelector<HTMLInputElement>('input[name=ban-duration]')!;
    duration.value = '36';
    duration.dispatchEvent(new Event('input', { bubbles: true }));
    const unit = root.querySelector<HTMLSelectElement>('select[name=ban-unit]')!;
    unit.value = 'hours';
    unit.dispatchEvent(new Event('change', { bubbles: true }));
    await tick();
    expect(preview()).toBe('This ban lasts 1 d 12 h.');
    const name = root.querySelector<HTMLInputElement>('input[name=ban-username]')!;
    name.value = 'bob';
    name.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
    root.querySelector<HTMLFormElement>('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    for (let i = 0; i < 50 && posted.length === 0; i++) await tick();
    expect(JSON.parse(posted[0]!)).toEqual({ username: 'bob', durationSecs: 129600, reason: '' });
  });

  it('sends a ban and its lifting by name or by address', () => {
    expect(addBanRequest(' bob ', '', null, '')).toEqual({ username: 'bob', reason: '' });
    expect(addBanRequest('', '10.0.0.1', banSeconds('1', 'hours')!, 'r')).toEqual({ ipAddress: '10.0.0.1', durationSecs: 3600, reason: 'r' });
    expect(unbanRequest({ username: null, ipAddress: '10.0.0.1' })).toEqual({ ipAddress: '10.0.0.1', reason: '' });
  });
});
