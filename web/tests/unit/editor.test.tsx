// The settings editor's word choices: the words offered by name in the
// interface language, the stored word chosen, and a stored word the list
// does not know kept as a choice, so saving the page as shown sends it back;
// the words of each page offered as choices, and durations with their unit.
import { afterEach, describe, expect, it } from 'vitest';

import { SettingsEditor } from '../../src/components/editor';
import { ApiClient } from '../../src/core/api';
import { mount, testContext } from './mount';

afterEach(() => {
  document.body.innerHTML = '';
});

const path = '/api/v1/admin/settings/protocol-language';

function editor(at: string, answer: object, locale = 'en') {
  const sent: string[] = [];
  const ctx = testContext(locale);
  ctx.api = new ApiClient(async (_input, init) => {
    if (init?.method === 'PUT') sent.push(String(init.body));
    return new Response(JSON.stringify(answer), { headers: { 'content-type': 'application/json' } });
  });
  const root = mount(<SettingsEditor path={at} title="Settings" />, ctx);
  return { root, sent };
}

const page = (stored: string, locale = 'en') => editor(path, { revision: 3, name: '', locale: stored }, locale);

async function until<T>(find: () => T | null): Promise<T> {
  for (let i = 0; i < 100; i++) {
    const found = find();
    if (found) return found;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('not rendered');
}

describe('word choices', () => {
  const cases = [
    { stored: 'en', locale: 'en', offered: ['Japanese', 'English'] },
    { stored: 'ja-JP', locale: 'ja', offered: ['日本語', '英語'] },
    { stored: 'fr', locale: 'en', offered: ['fr', 'Japanese', 'English'] },
  ];
  for (const c of cases) {
    it(`offers the languages by name and keeps the stored "${c.stored}"`, async () => {
      const { root, sent } = page(c.stored, c.locale);
      const select = await until(() => root.querySelector<HTMLSelectElement>('select[name=locale]'));
      expect([...select.options].map((o) => o.textContent)).toEqual(c.offered);
      expect(select.value).toBe(c.stored);
      expect(root.textContent).not.toContain('field.');
      root.querySelector<HTMLFormElement>('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
      await until(() => (sent.length ? sent : null));
      expect(JSON.parse(sent[0]!)).toEqual({ name: '', locale: c.stored });
    });
  }
});

describe('settings pages', () => {
  const settings = '/api/v1/admin/settings';
  const cases = [
    { at: `${settings}/admin-access`, answer: { exposure: 'lan', passwordConfigured: false, restartRequired: false },
      select: 'exposure', offered: ['This computer only', 'Local network', 'Anywhere (password required)'] },
    { at: `${settings}/smtp`, answer: { revision: 1, host: 'mail', port: 587, transportSecurity: 'STARTTLS', authMode: 'none' },
      select: 'transportSecurity', offered: ['None', 'STARTTLS', 'TLS from the start (implicit TLS)'] },
    { at: `${settings}/minimum-share`, answer: { revision: 1, banMinFiles: null, graceSecs: 60, banCombination: 'and', leechCombination: 'or' },
      select: 'banCombination', offered: ['Below either minimum', 'Below both minimums'] },
    { at: `${settings}/transfer-request-limit`, answer: { revision: 1, enabled: true, windowMinutes: 10, requestCount: 5, blockDuration: 2, blockUnit: 'hours' },
      select: 'blockUnit', offered: ['minutes', 'hours', 'days'] },
  ];
  for (const c of cases) {
    it(`offers ${c.select} as a choice`, async () => {
      const { root } = editor(c.at, c.answer);
      const select = await until(() => root.querySelector<HTMLSelectElement>(`select[name=${c.select}]`));
      expect([...select.options].map((o) => o.textContent)).toEqual(c.offered);
      expect(select.value).toBe((c.answer as Record<string, unknown>)[c.select]);
      expect(root.querySelector(`input[name=${c.select}]`)).toBeNull();
    });
  }

  it('says the unit of a duration and leaves a port as it is', async () => {
    const { root } = editor(`${settings}/minimum-share`, { revision: 1, graceSecs: 60, banCombination: 'or', leechCombination: 'or' });
    const grace = await until(() => root.querySelector<HTMLInputElement>('input[name=graceSecs]'));
    expect(grace.closest('label')!.textContent).toContain('(seconds)');
    const smtp = editor(`${settings}/smtp`, { revision: 1, host: 'mail', port: 41666, transportSecurity: 'none', authMode: 'none' });
    const port = await until(() => smtp.root.querySelector<HTMLInputElement>('input[name=port]'));
    expect(port.value).toBe('41666');
    expect(port.closest('label')!.textContent).not.toContain('(');
  });
});
