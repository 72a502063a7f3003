import { render } from 'preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Ctx } from '../../src/components/context';
import { DocView } from '../../src/components/doc';
import { Confirm, PagedList } from '../../src/components/ui';
import { ApiClient } from '../../src/core/api';
import { EventsHub } from '../../src/core/events';
import { decodeStatus } from '../../src/core/status';
import { Settings } from '../../src/screens/settings';
import LiveLogView from '../../src/views/live-log-view';
import { mount, testContext } from './mount';

const ctx = testContext();

// The longest one wait on the page may take: a loaded machine (several test
// suites at once) can hold back the effects for seconds; a passing run never
// comes near it. A case that waits gives itself a limit above its waits, since
// the runner's own limit (five seconds) is shorter than one of them.
const kPageBound = 10_000;

afterEach(() => {
  document.body.innerHTML = '';
});

describe('components', () => {
  it('lists a port as it is and a count grouped', async () => {
    const c = testContext();
    c.api = new ApiClient(async () => new Response(JSON.stringify({ rows: [{ hostname: 'hub', port: 41666, userCount: 41666 }],
      nextCursor: null, totalCount: 1, observedAtUtc: '2026-12-28T00:00:00Z' }), { headers: { 'content-type': 'application/json' } }));
    const root = mount(<PagedList label="Servers" path="/api/v1/admin/linked-servers" rowKey={(r) => String(r.hostname)}
      decode={(r) => (r !== null && typeof r === 'object' && !Array.isArray(r) ? r : null)}
      columns={[{ key: 'hostname', label: 'Host' }, { key: 'port', label: 'Port' }, { key: 'userCount', label: 'Users' }]} />, c);
    for (let i = 0; i < 100 && !root.querySelector('tbody td:nth-child(2)')?.textContent?.match(/\d/); i++) await new Promise((r) => setTimeout(r, 10));
    const cells = [...root.querySelectorAll('tbody tr:first-child td')].map((td) => td.textContent);
    expect(cells).toEqual(['hub', '41666', '41,666']);
  });

  it('writes ports and revisions as they are, durations with their unit and amounts grouped', () => {
    const root = mount(<DocView value={{ port: 41666, revision: 12345678n, loginTimeoutSeconds: 30, retentionDays: 90, users: 41666,
      listeners: [{ address: '127.0.0.1', port: 41666 }], redirectPorts: [41666, 8888] }} />);
    const shown = [...root.querySelectorAll(':scope > dl > .doc-row')].map((row) => row.querySelector('dd')!.textContent);
    expect(shown).toEqual(['41666', '12345678', '30 seconds', '90 days', '41,666', 'Address127.0.0.1Port41666', '41666, 8888']);
  });

  it('names the members of a status document in the interface language', () => {
    // The server-name check as the server answers it.
    const doc = { host: 'e2e.example', ipv4: { verdict: 'unresolved', resolved: [], external: '198.51.100.1' }, ipv6: null };
    const root = mount(<DocView value={doc} />, testContext('ja'));
    expect([...root.querySelectorAll('dt')].map((dt) => dt.textContent)).toEqual(['ホスト', 'IPv4', '判定', '解決したアドレス', '外部', 'IPv6']);
    const en = mount(<DocView value={{ state: 'ready', kind: 'self_signed', notAfter: '2036-12-25T13:48:24Z', unknownMember: 1 }} />);
    expect([...en.querySelectorAll('dt')].map((dt) => dt.textContent)).toEqual(['State', 'Kind', 'Valid until', 'unknownMember']);
  });

  it('renders text from clients and peers as text, never as markup', () => {
    const root = mount(<DocView value={{ topic: '<img src=x onerror="alert(1)">', nested: { name: '<b>bold</b>' } }} />);
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('b')).toBeNull();
    expect(root.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(root.textContent).toContain('<b>bold</b>');
  });

  it('closes a dialog with Escape and focuses its first control', { timeout: 2 * kPageBound }, async () => {
    const no = vi.fn();
    const yes = vi.fn();
    mount(<Confirm title="Delete" text="Really?" onYes={yes} onNo={no} />);
    // The dialog's effect (focus and the Escape listener) runs after the paint.
    await vi.waitFor(() => expect(document.activeElement?.textContent).toBe('Confirm'), { timeout: kPageBound });
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(no).toHaveBeenCalledOnce();
    expect(yes).not.toHaveBeenCalled();
  });

  it('writes exact big counters in the interface locale', () => {
    const root = mount(<DocView value={{ files: 18446744073709551615n }} />);
    expect(root.textContent).toContain('18,446,744,073,709,551,615');
  });

  it('draws a burst of log events once each, newest first, within the display limit', async () => {
    const hub = new EventsHub();
    const root = document.createElement('div');
    document.body.appendChild(root);
    const status = decodeStatus({ locale: 'en', serverTimezone: 'UTC', listPolicy: { operationLogDisplayLimit: 50 } })!;
    render(<Ctx.Provider value={{ ...ctx, hub, status }}><LiveLogView /></Ctx.Provider>, root);
    await new Promise((r) => setTimeout(r, 20));
    const event = (n: number) => ({ id: `1:${n}`, timestampUtc: '2026-12-18T05:00:00Z', messageKey: 'login.accepted', nick: `u${n}` });
    hub.dispatch({ type: 'log_snapshot', data: [event(0), event(1)] });
    await new Promise((r) => setTimeout(r, 150));
    expect(root.querySelectorAll('ol.log > li')).toHaveLength(2);

    // Each socket message is a task of its own: drawing the whole list for
    // each one (a formatter built per row) left the page no time for
    // anything else at a hundred events a second.
    const format = vi.spyOn(Intl.DateTimeFormat.prototype as unknown as { format: unknown }, 'format', 'get'); // an accessor
    for (let n = 2; n < 200; n += 1) {
      hub.dispatch({ type: 'log', data: event(n) });
      await new Promise((r) => setTimeout(r, 0));
    }
    await new Promise((r) => setTimeout(r, 150));
    const rows = [...root.querySelectorAll('ol.log > li')];
    expect(rows).toHaveLength(50);
    expect(rows[0]!.textContent).toContain('nick=u199');
    expect(rows[49]!.textContent).toContain('nick=u150');
    expect(format.mock.calls.length).toBeLessThanOrEqual(198); // at most once per event
    format.mockRestore();
  });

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
});
