// The settings screen: the interface language stays shut until the stored
// choice has arrived, the notice of a switch speaks the new language, and
// the dynamic-DNS page shows an unlinked account, and a link switched off by
// configuration, as states.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Ctx, type AppContext } from '../../../../src/components/context';
import { ApiClient } from '../../../../src/core/api';
import { Translator } from '../../../../src/core/i18n';
import { decodeStatus } from '../../../../src/core/status';
import { Settings } from '../../../../src/features/settings/settings';
import { answering, mount, testContext, until } from '../../mount';

const ctx = testContext();

// The longest one wait on the page may take: a loaded machine (several test
// suites at once) can hold back the effects for seconds; a passing run never
// comes near it. A case that waits gives itself a limit above its waits, since
// the runner's own limit (five seconds) is shorter than one of them.
const kPageBound = 10_000;

afterEach(() => {
  document.body.innerHTML = '';
  history.replaceState(null, '', '/');
});

describe('interface language', () => {
  it('keeps the interface language shut until the stored one has arrived, then saves the choice made', { timeout: 5 * kPageBound }, async () => {
    let answer: ((r: Response) => void) | null = null;
    const puts: string[] = [];
    const api = new ApiClient(async (input, init) => {
      const url = String(input);
      if (init?.method === 'PUT') {
        puts.push(`${(init.headers as Record<string, string>)['If-Match']} ${String(init.body)}`);
        return new Response('{"locale":"en","revision":4}', { headers: { 'Content-Type': 'application/json' } });
      }
      if (url.endsWith('/settings/ui-locale')) {
        return new Promise<Response>((r) => (answer = r));
      }
      return new Response('{}', { status: 404 });
    });
    const root = document.createElement('div');
    document.body.appendChild(root);
    render(<Ctx.Provider value={{ ...ctx, api }}><Settings onLocale={() => {}} /></Ctx.Provider>, root);
    // Waits on the page itself, not on a fixed pause: a loaded machine may take
    // longer than any pause to run the effects (vi.waitFor's own bound is one
    // second, which a busy test run has overrun).
    const page = { timeout: kPageBound };
    const select = () => root.querySelector<HTMLSelectElement>('select[name=ui-locale]')!;
    // The page asks for the stored language from an effect: answer it only
    // once it has asked.
    const asked = await vi.waitFor(() => {
      if (!answer) throw new Error('the stored language has not been asked for yet');
      return answer;
    }, page);
    expect(select().disabled).toBe(true);
    asked(new Response('{"locale":"ja","revision":3}', { headers: { 'Content-Type': 'application/json', ETag: '"3"' } }));
    await vi.waitFor(() => expect(select().disabled).toBe(false), page);
    expect(select().value).toBe('ja');
    select().value = 'en';
    select().dispatchEvent(new Event('change'));
    const save = await vi.waitFor(() => {
      const button = root.querySelector<HTMLButtonElement>('section button:not([disabled])');
      if (!button) throw new Error('the save button is not enabled yet');
      return button;
    }, page);
    save.click();
    await vi.waitFor(() => expect(puts).toEqual(['"3" {"locale":"en"}']), page);
  });

  // The shell reloads the status after a switch; here the switch sets the
  // new language at once.
  function Shell({ base }: { base: AppContext }) {
    const [locale, setLocale] = useState('ja');
    const status = decodeStatus({ locale, serverTimezone: 'UTC', locales: ['ja', 'en'], localeNames: { en: 'English', ja: '日本語' } })!;
    return (
      <Ctx.Provider value={{ ...base, tr: new Translator(locale), status }}>
        <Settings onLocale={() => setLocale('en')} />
      </Ctx.Provider>
    );
  }

  it('says the switch in the language switched to', async () => {
    history.replaceState(null, '', '/admin/settings?section=ui-locale');
    const base = testContext('ja');
    base.api = answering((method) => ({ body: { locale: method === 'PUT' ? 'en' : 'ja' }, etag: '"3"' })).api;
    const root = document.createElement('div');
    document.body.appendChild(root);
    render(<Shell base={base} />, root);
    const select = await until(() => root.querySelector<HTMLSelectElement>('select[name=ui-locale]:not([disabled])'));
    select.value = 'en';
    select.dispatchEvent(new Event('change'));
    await new Promise((r) => setTimeout(r, 20));
    root.querySelector<HTMLButtonElement>('.pane section button:not([disabled])')!.click();
    const notice = await until(() => root.querySelector('p.notice'));
    await until(() => document.querySelector('h1')?.textContent === 'Settings');
    expect(notice.textContent).toBe('Saved: the interface is now in English.');
  });
});

describe('dynamic DNS', () => {
  it('the dynamic-DNS page shows an unlinked account as a state, and a service that does not answer as an error', async () => {
    history.replaceState(null, '', '/admin/settings?section=dynamic-dns');
    const ctx = testContext();
    ctx.api = answering((_, path) => {
      if (path.endsWith('/pellar/hosts')) return { status: 409, body: { error: 'not_linked' } };
      if (path.endsWith('/pellar/domains')) return { status: 502, body: { error: 'pellar_unreachable' } };
      return { body: { account: null, hosts: [] } };
    }).api;
    const root = mount(<Settings onLocale={() => {}} />, ctx);
    await until(() => root.querySelector('.pane p.error'));
    await until(() => root.textContent?.includes('No dynamic-DNS account is linked yet.'));
    const errors = [...root.querySelectorAll('.pane p.error')].map((p) => p.textContent);
    expect(errors).toEqual(["The dynamic-DNS service did not answer. Check this computer's connection to the internet and try again."]);
    expect(root.textContent).not.toContain('not_linked');
  });

  // The status names "offline" as its service under BRELLIX_PELLAR_OFFLINE:
  // the page says so calmly in either language, reads neither hosts nor
  // domains, and an action the service would answer reports the same state.
  it.each([
    ['en', 'Dynamic DNS is switched off on this server'],
    ['ja', 'このサーバーではダイナミック DNS が無効になっています'],
  ] as const)('shows a link switched off by configuration as a state, not as an error (%s)', async (locale, text) => {
    history.replaceState(null, '', '/admin/settings?section=dynamic-dns');
    const ctx = testContext(locale);
    const asked: string[] = [];
    ctx.api = answering((_, path) => {
      asked.push(path);
      if (path.endsWith('/pellar/update')) return { status: 502, body: { error: 'pellar_unreachable' } };
      if (path.endsWith('/pellar')) return { body: { service: 'offline', account: null, hosts: [] } };
      return { status: 502, body: { error: 'pellar_unreachable' } };
    }).api;
    const root = mount(<Settings onLocale={() => {}} />, ctx);
    await until(() => root.querySelector('.pane p.muted[role=status]')?.textContent?.includes(text));
    const update = [...root.querySelectorAll('button')].find((b) => b.textContent === ctx.tr.t('settings.pellarLink.updateNow'));
    update?.click();
    await until(() => root.querySelectorAll('.pane p.notice[role=status]').length === 1);
    expect(root.querySelector('.pane p.notice')?.textContent).toContain(text);
    expect(root.querySelectorAll('.pane p.error').length).toBe(0);
    expect(asked.some((p) => p.endsWith('/pellar/hosts') || p.endsWith('/pellar/domains'))).toBe(false);
  });
});
