// The operation log: its model (snapshot, display limit, hidden notice
// modes) and the view that draws the socket's events.
import { render } from 'preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Ctx } from '../../../../src/components/context';
import { EventsHub } from '../../../../src/core/events';
import type { Json } from '../../../../src/core/json';
import { decodeStatus } from '../../../../src/core/status';
import LiveLogView from '../../../../src/features/operations/live-log-view';
import { OperationLog } from '../../../../src/features/operations/oplog';
import { testContext } from '../../mount';
import ja from '../../../../src/locales/ja.json';

const ctx = testContext();

afterEach(() => {
  document.body.innerHTML = '';
});

const ev = (id: string, extra: Record<string, unknown> = {}) => ({ id, messageKey: 'login.accepted', ...extra });

describe('operation log model', () => {
  it('replaces the list on a snapshot, newest first, and drops repeated ids', () => {
    const log = new OperationLog(10);
    log.push(ev('1:9'));
    log.replace([ev('2:1'), ev('2:2'), ev('2:2')]);
    expect(log.list.map((e) => e.id)).toEqual(['2:2', '2:1']);
    log.push(ev('2:2'));
    log.push(ev('2:3'));
    expect(log.list.map((e) => e.id)).toEqual(['2:3', '2:2', '2:1']);
    expect(log.oldestId).toBe('2:1');
  });

  it('keeps at most the display limit and lets a dropped id come back', () => {
    const log = new OperationLog(2);
    for (const id of ['a', 'b', 'c']) log.push(ev(id));
    expect(log.list.map((e) => e.id)).toEqual(['c', 'b']);
    log.setLimit(3);
    log.appendOlder([ev('a')]);
    expect(log.list.map((e) => e.id)).toEqual(['c', 'b', 'a']);
  });

  it('hides admin.action events of hidden notice modes, also in the list it holds', () => {
    const log = new OperationLog(10, new Set(['wallop']));
    log.push(ev('1', { messageKey: 'admin.action', mode: 'wallop' }));
    log.push(ev('2', { messageKey: 'admin.action', mode: 'kill' }));
    log.push(ev('3', { messageKey: 'login.accepted', mode: 'wallop' }));
    expect(log.list.map((e) => e.id)).toEqual(['3', '2']);
    log.setHiddenModes(new Set(['kill']));
    expect(log.list.map((e) => e.id)).toEqual(['3']);
  });
});

describe('live log view', () => {
  it('draws a burst of log events once each, newest first, within the display limit', async () => {
    const hub = new EventsHub();
    const root = document.createElement('div');
    document.body.appendChild(root);
    const status = decodeStatus({ locale: 'en', serverTimezone: 'UTC', listPolicy: { operationLogDisplayLimit: 50 } })!;
    render(<Ctx.Provider value={{ ...ctx, hub, status }}><LiveLogView /></Ctx.Provider>, root);
    await new Promise((r) => setTimeout(r, 20));
    const event = (n: number) => ({ id: `1:${n}`, timestampUtc: '2026-12-18T05:00:00Z', messageKey: 'login.accepted', nick: `u${n}` });
    hub.dispatch({ type: 'log_snapshot', data: [event(0), event(1)] });
    // Drawn on a later frame: waited for, not timed, so a loaded machine
    // does not fail it.
    await vi.waitFor(() => expect(root.querySelectorAll('ol.log > li')).toHaveLength(2));

    // Each socket message is a task of its own: drawing the whole list for
    // each one (a formatter built per row) left the page no time for
    // anything else at a hundred events a second.
    const format = vi.spyOn(Intl.DateTimeFormat.prototype as unknown as { format: unknown }, 'format', 'get'); // an accessor
    for (let n = 2; n < 200; n += 1) {
      hub.dispatch({ type: 'log', data: event(n) });
      await new Promise((r) => setTimeout(r, 0));
    }
    await vi.waitFor(() => expect(root.querySelector('ol.log > li')?.textContent).toContain('User u199'));
    const rows = [...root.querySelectorAll('ol.log > li')];
    expect(rows).toHaveLength(50);
    expect(rows[0]!.textContent).toContain('User u199');
    expect(rows[49]!.textContent).toContain('User u150');
    expect(format.mock.calls.length).toBeLessThanOrEqual(198); // at most once per event
    format.mockRestore();
  });

  // Each event kind reads as a sentence, its members by their labels and
  // its words in the interface's language; nothing of the API shows.
  it.each([
    ['en', { messageKey: 'login.accepted', nick: 'boss', client: 'test-client 1.0', address: '127.0.0.1' },
      'A user logged in', ['User boss', 'Client test-client 1.0', 'Address 127.0.0.1']],
    ['en', { messageKey: 'audit.recorded', action: 'admin.access.update', target: 'admin-access', outcome: 'rejected' },
      'A settings change by the administrator', ['Action Administration access changed', 'Target admin-access', 'Outcome Refused']],
    ['ja', { messageKey: 'admin.action', notice: 'boss killed erin', mode: 'KILL',
      display: { kind: 'kill', sourceKind: 'actor', sourceName: 'boss', target: 'erin', details: [{ field: 'reason', value: 'spam' }] } },
      '管理操作', ['通知 boss killed erin', `通知の種類 ${(ja as Record<string, string>)['noticeMode.KILL']}`, '操作 切断', '実行元 ユーザー',
        '実行者 boss', '対象 erin', '理由 spam']],
    ['en', { messageKey: 'future.kind', someMember: 3 }, 'Event future.kind', ['some member 3']],
  ] as const)('a %s row of %o', async (locale, fields, sentence, shown) => {
    const hub = new EventsHub();
    const root = document.createElement('div');
    document.body.appendChild(root);
    const c = testContext(locale);
    render(<Ctx.Provider value={{ ...c, hub }}><LiveLogView /></Ctx.Provider>, root);
    await new Promise((r) => setTimeout(r, 20));
    hub.dispatch({ type: 'log_snapshot', data: [{ id: '1:1', timestampUtc: '2026-12-18T05:00:00Z', level: 'info', category: 'x', ...fields }] as unknown as Json });
    await vi.waitFor(() => expect(root.querySelector('ol.log > li')).not.toBeNull(), { timeout: 5000 });
    expect(root.querySelector('.log-key')!.textContent).toBe(sentence);
    expect([...root.querySelectorAll('.log-field')].map((f) => f.textContent)).toEqual(shown);
  });
});
