// What the interface says where there is nothing yet or a request was
// refused: a fresh server's account list says how to add one, the unlinked
// dynamic-DNS account is a state and not an error, a refusal is worded in
// the interface's language, a guild change that waits for a restart says
// so, and the notice of a language switch speaks the new language.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';

import { Ctx, type AppContext } from '../../src/components/context';
import { ApiClient, describeFailure } from '../../src/core/api';
import { Translator } from '../../src/core/i18n';
import { decodeStatus } from '../../src/core/status';
import { Settings } from '../../src/features/settings/settings';
import Guild from '../../src/features/guild/guild';
import RegisteredUsers from '../../src/features/users/registered-users';
import { mount, testContext } from './mount';

afterEach(() => {
  document.body.innerHTML = '';
  history.replaceState(null, '', '/');
});

type Answer = { status?: number; body: unknown; etag?: string };

// A client whose answers are chosen by method and path (the query left
// off); what it was sent is kept.
function answering(route: (method: string, path: string, body: unknown) => Answer) {
  const sent: { method: string; path: string; body: unknown }[] = [];
  const api = new ApiClient(async (input, init) => {
    const method = init?.method ?? 'GET';
    const path = String(input).split('?')[0]!;
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    sent.push({ method, path, body });
    const a = route(method, path, body);
    const headers: Record<string, string> = { 'content-type': 'application/json' };
    if (a.etag) headers.ETag = a.etag;
    return new Response(a.body === undefined ? '' : JSON.stringify(a.body), { status: a.status ?? 200, headers });
  });
  return { api, sent };
}

async function until<T>(find: () => T | null | undefined | false): Promise<T> {
  for (let i = 0; i < 200; i++) {
    const found = find();
    if (found) return found;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('not rendered');
}

// Types into a field and lets the page draw the change before the next step.
async function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await new Promise((r) => setTimeout(r, 10));
}

const emptyList = { rows: [], nextCursor: null, totalCount: 0, observedAtUtc: '2026-12-28T00:00:00Z' };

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
});

describe('refusals', () => {
  it('words a refusal in the interface language, not by its code alone', () => {
    const cases = [
      { locale: 'en', code: 'invalid_guild_peer', has: 'at least 32 hexadecimal digits' },
      { locale: 'ja', code: 'invalid_guild_peer', has: '32 桁以上' },
      { locale: 'en', code: 'registered_as_link', has: 'already a linked server' },
      { locale: 'ja', code: 'external_admin_password_required', has: 'パスワードが必要' },
      { locale: 'en', code: 'no_such_code_anywhere', has: 'The server refused the request (no_such_code_anywhere).' },
    ];
    for (const c of cases) {
      const tr = new Translator(c.locale);
      const text = describeFailure((k, p) => tr.t(k, p), { status: 400, code: c.code });
      expect(text, `${c.locale} ${c.code}`).toContain(c.has);
    }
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

describe('language switch', () => {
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
