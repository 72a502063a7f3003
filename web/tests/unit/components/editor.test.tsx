// The settings editor's word choices: the words offered by name in the
// interface language, the stored word chosen, and a stored word the list
// does not know kept as a choice, so saving the page as shown sends it back;
// the words of each page offered as choices, and durations with their unit.
import { afterEach, describe, expect, it } from 'vitest';

import { SettingsEditor } from '../../../src/components/editor';
import { ApiClient } from '../../../src/core/api';
import { mount, testContext } from '../mount';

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

// The list members are edited row by row, never as JSON text, and the page
// sends back the document the route reads.
describe('list editors', () => {
  const settings = '/api/v1/admin/settings';
  const tick = () => new Promise((r) => setTimeout(r, 20));
  const type = async (input: HTMLInputElement, value: string) => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
  };
  const toggle = async (input: HTMLInputElement) => {
    input.checked = !input.checked;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await tick();
  };
  const button = (root: Element, text: string, nth = 0) => [...root.querySelectorAll('button')].filter((b) => b.textContent === text)[nth]!;
  const save = async (root: Element, sent: string[]) => {
    root.querySelector<HTMLFormElement>('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await until(() => (sent.length ? sent : null));
    return JSON.parse(sent[0]!) as Record<string, unknown>;
  };

  it('adds and removes listener endpoints', async () => {
    const { root, sent } = editor(`${settings}/listener`, { revision: 2, endpoints: [{ address: '0.0.0.0', port: 8888 }, { address: '::', port: 7777 }],
      maxSessions: 5000, loginTimeoutSeconds: 30, maxConnectionsPerIp: 4, maxNewLoginsPerMinute: 60, reconnectCooldownEnabled: true, listenIpv6: false });
    await until(() => root.querySelector('input[name="endpoints.1.port"]'));
    expect(root.querySelector('textarea')).toBeNull();
    expect(root.querySelector('legend')!.textContent).toBe('Listening addresses');
    button(root, 'Remove', 0).click();
    await tick();
    button(root, 'Add a row').click();
    await tick();
    await type(root.querySelector<HTMLInputElement>('input[name="endpoints.1.address"]')!, '192.168.1.5');
    await type(root.querySelector<HTMLInputElement>('input[name="endpoints.1.port"]')!, '41666');
    const body = await save(root, sent);
    expect(body.endpoints).toEqual([{ address: '::', port: 7777 }, { address: '192.168.1.5', port: 41666 }]);
    expect(body.maxSessions).toBe(5000);
  });

  it('edits client block rules with their match as a choice', async () => {
    const { root, sent } = editor(`${settings}/client-blocklist`, { revision: 1, rules: [] });
    await until(() => button(root, 'Add a row'));
    button(root, 'Add a row').click();
    await tick();
    const match = root.querySelector<HTMLSelectElement>('select[name="rules.0.matchMode"]')!;
    expect([...match.options].map((o) => o.textContent)).toEqual(['Exact name', 'Name starts with', 'Name contains']);
    match.value = 'contains';
    match.dispatchEvent(new Event('change', { bubbles: true }));
    await tick();
    await type(root.querySelector<HTMLInputElement>('input[name="rules.0.pattern"]')!, 'Leecher');
    expect(await save(root, sent)).toEqual({ rules: [{ enabled: true, pattern: 'Leecher', matchMode: 'contains', rejectionMessage: '', comment: '' }] });
  });

  it('adds and removes entries of a text list', async () => {
    const { root, sent } = editor(`${settings}/user-id-blacklist`, { revision: 1, enabled: true, fragments: ['admin', 'root'] });
    await until(() => root.querySelector('input[name="fragments.1"]'));
    button(root, 'Remove', 0).click();
    await tick();
    await type(root.querySelector<HTMLInputElement>('input[name="fragments.new"]')!, 'staff');
    button(root, 'Add').click();
    await tick();
    expect(await save(root, sent)).toEqual({ enabled: true, fragments: ['root', 'staff'] });
  });

  it('names each level of the level names and sends all six', async () => {
    const names = ['Leech', 'User', 'Moderator', 'Admin', 'Elite', 'Console'];
    const { root, sent } = editor(`${settings}/level-names`, { revision: 1, roleDisplayNames: names });
    const elite = await until(() => root.querySelector<HTMLInputElement>('input[name="roleDisplayNames.4"]'));
    expect(elite.closest('label')!.textContent).toContain('Name of level Elite');
    await type(elite, 'Overlord');
    expect(await save(root, sent)).toEqual({ roleDisplayNames: ['Leech', 'User', 'Moderator', 'Admin', 'Overlord', 'Console'] });
  });

  it('offers the notice modes the server lists as switches', async () => {
    const { root, sent } = editor('/api/v1/settings/log-output', { revision: 1, loginLogout: true, searchRequests: false, fileTransfers: true,
      hiddenNoticeModes: ['KILL'], availableNoticeModes: ['KILL', 'WALLOP'], diagnosticLogExpiresAt: null, availableDiagnosticLogSpans: ['1h'] });
    const wallop = await until(() => root.querySelector<HTMLInputElement>('input[name="hiddenNoticeModes.WALLOP"]'));
    expect(wallop.closest('label')!.textContent).toBe('Wallops');
    expect(root.querySelector<HTMLInputElement>('input[name="hiddenNoticeModes.KILL"]')!.checked).toBe(true);
    expect(root.querySelector('input[name=diagnosticLogExpiresAt]')).toBeNull();
    await toggle(wallop);
    expect((await save(root, sent)).hiddenNoticeModes).toEqual(['KILL', 'WALLOP']);
  });

  it('spells out a long duration before it is saved', async () => {
    const { root } = editor(`${settings}/ban`, { revision: 1, defaultBanTimeoutSecs: 2678400 });
    const input = await until(() => root.querySelector<HTMLInputElement>('input[name=defaultBanTimeoutSecs]'));
    expect(input.closest('label')!.textContent).toContain('That is 31 d.');
    await type(input, '5400');
    expect(input.closest('label')!.textContent).toContain('That is 1 h 30 min.');
  });
});

// The answer names the running span, not the request's member: the choice
// is offered all the same, starts at "leave as it is", and says what runs.
describe('diagnostic log span', () => {
  const answer = { revision: 4, loginLogout: true, searchRequests: false, browse: true, fileTransfers: true, hiddenNoticeModes: [],
    availableNoticeModes: ['KILL'], diagnosticLogExpiresAt: 1798459200, diagnosticLogActiveSpan: '6h', availableDiagnosticLogSpans: ['1h', '6h', '24h'] };
  const submit = async (root: Element, sent: string[]) => {
    root.querySelector<HTMLFormElement>('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await until(() => (sent.length ? sent : null));
    return JSON.parse(sent[0]!) as Record<string, unknown>;
  };

  it('keeps the running span unless another is chosen', async () => {
    const { root, sent } = editor('/api/v1/settings/log-output', answer);
    const select = await until(() => root.querySelector<HTMLSelectElement>('select[name=diagnosticLogSpan]'));
    expect([...select.options].map((o) => o.textContent)).toEqual(['Leave as it is', 'Off', '1 hour', '6 hours', '24 hours']);
    expect(select.value).toBe('');
    expect(root.querySelector('[data-testid=diagnostic-span-now]')!.textContent).toBe('Now on for 6 hours, until 12/28/26, 12:00:00 PM.');
    expect((await submit(root, sent)).diagnosticLogSpan).toBeNull();
  });

  it('sends the span chosen', async () => {
    const { root, sent } = editor('/api/v1/settings/log-output', { ...answer, diagnosticLogExpiresAt: null, diagnosticLogActiveSpan: null });
    const select = await until(() => root.querySelector<HTMLSelectElement>('select[name=diagnosticLogSpan]'));
    expect(root.textContent).toContain('Now off.');
    select.value = '24h';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 20));
    expect((await submit(root, sent)).diagnosticLogSpan).toBe('24h');
  });
});
