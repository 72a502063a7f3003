import { render } from 'preact';
import { useEffect } from 'preact/hooks';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Ctx } from '../../../src/components/context';
import { DocPanel, DocView } from '../../../src/components/doc';
import { Confirm, Dialog, PagedList } from '../../../src/components/ui';
import { ApiClient } from '../../../src/core/api';
import { mount, testContext, until } from '../mount';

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
    // The states the server writes as words are shown by their texts; a
    // word the tables do not know stays as it came.
    expect([...en.querySelectorAll('dd')].map((dd) => dd.textContent)).toEqual(['Ready', 'Self-signed', expect.any(String), '1']);
    const ja = mount(<DocView value={{ dataPlaneState: 'degraded', listeners: [{ state: 'error', errorId: 'OPENNAP_BIND_FAILED' }] }} />, testContext('ja'));
    expect([...ja.querySelectorAll('dd span')].map((s) => s.textContent)).toEqual(['一部のみ稼働', 'エラー', 'OPENNAP_BIND_FAILED']);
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
    expect(document.activeElement?.textContent).toBe('Confirm');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(no).toHaveBeenCalledOnce();
    expect(yes).not.toHaveBeenCalled();
  });

  // A field the operator (or a browser flow's fill) goes to as soon as the
  // dialog shows keeps the focus: what is typed next must not land in the
  // dialog's first field once the page has painted. Closing gives the focus
  // back at once, not after the paint, where it would take it from the field
  // gone to next.
  it('a dialog moves the focus as it is drawn and as it closes, never after the paint', { timeout: 2 * kPageBound }, async () => {
    // Its effect runs in the same after-paint pass as the dialog's, after it.
    let painted = 0;
    function Painted() {
      useEffect(() => void ++painted, []);
      return null;
    }
    const afterPaint = async () => {
      const seen = painted;
      await vi.waitFor(() => expect(painted).toBeGreaterThan(seen), { timeout: kPageBound });
    };
    const opener = document.createElement('button');
    const elsewhere = document.createElement('input');
    document.body.append(opener, elsewhere);
    opener.focus();
    const root = document.createElement('div');
    document.body.appendChild(root);
    const draw = (open: boolean) => render(<Ctx.Provider value={testContext()}>
      {open ? <Dialog title="Peer" onClose={() => {}}><input name="host" /><input name="comment" /></Dialog> : null}<Painted key={String(open)} />
    </Ctx.Provider>, root);

    draw(true);
    root.querySelector<HTMLInputElement>('input[name=comment]')!.focus();
    await afterPaint();
    expect(document.activeElement?.getAttribute('name')).toBe('comment');

    draw(false);
    expect(document.activeElement).toBe(opener);
    elsewhere.focus();
    await afterPaint();
    expect(document.activeElement).toBe(elsewhere);
  });

  it('writes exact big counters in the interface locale', () => {
    const root = mount(<DocView value={{ files: 18446744073709551615n }} />);
    expect(root.textContent).toContain('18,446,744,073,709,551,615');
  });

  it('a document panel that failed shows the document, and no error, once a new login has read it', async () => {
    const c = testContext();
    let refuse = true;
    c.api = new ApiClient(async () => (refuse
      ? new Response('{"error":"admin_authentication_required"}', { status: 401, headers: { 'content-type': 'application/json' } })
      : new Response('{"state":"ready"}', { headers: { 'content-type': 'application/json' } })));
    const root = mount(<DocPanel path="/api/v1/ready" title="Ready" />, c);
    await until(() => root.querySelector('p.error'));
    refuse = false;
    render(<Ctx.Provider value={{ ...c, authEpoch: 1 }}><DocPanel path="/api/v1/ready" title="Ready" /></Ctx.Provider>, root);
    await until(() => root.querySelector('dd'));
    expect(root.querySelector('dd')!.textContent).toBe('Ready');
    expect(root.querySelector('p.error')).toBeNull();
  });
});
