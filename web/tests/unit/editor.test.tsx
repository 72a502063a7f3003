// The settings editor's word choices: the words offered by name in the
// interface language, the stored word chosen, and a stored word the list
// does not know kept as a choice, so saving the page as shown sends it back.
import { afterEach, describe, expect, it } from 'vitest';

import { SettingsEditor } from '../../src/components/editor';
import { ApiClient } from '../../src/core/api';
import { mount, testContext } from './mount';

afterEach(() => {
  document.body.innerHTML = '';
});

const path = '/api/v1/admin/settings/protocol-language';

function page(stored: string, locale = 'en') {
  const sent: string[] = [];
  const ctx = testContext(locale);
  ctx.api = new ApiClient(async (_input, init) => {
    if (init?.method === 'PUT') sent.push(String(init.body));
    return new Response(JSON.stringify({ revision: 3, name: '', locale: stored }), { headers: { 'content-type': 'application/json' } });
  });
  const root = mount(<SettingsEditor path={path} title="Protocol language" />, ctx);
  return { root, sent };
}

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
