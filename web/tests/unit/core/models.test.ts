import { describe, expect, it, vi } from 'vitest';

import { reconnectDelayMs } from '../../../src/core/backoff';
import { EventsHub, parseEventMessage, type SocketLike } from '../../../src/core/events';
import { throttle } from '../../../src/core/throttle';
import { decodeListPage, decodeListPolicy } from '../../../src/core/paging';
import { decodeSession, decodeStatus } from '../../../src/core/status';
import { parseJson } from '../../../src/core/json';

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: Event) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  send(text: string) {
    this.sent.push(text);
  }
  close() {}
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  message(text: string) {
    this.onmessage?.(new MessageEvent('message', { data: text }));
  }
  drop(code: number) {
    this.readyState = 3;
    this.onclose?.({ code } as CloseEvent);
  }
}

describe('events socket', () => {
  it('waits 1 s, doubling to 30 s, between reconnections', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 40].map(reconnectDelayMs)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it('subscribes once per topic, resubscribes after a reconnect and routes messages', () => {
    const sockets: FakeSocket[] = [];
    const timers: [() => void, number][] = [];
    const hub = new EventsHub(() => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    }, (fn, ms) => {
      timers.push([fn, ms]);
      return 0 as unknown as ReturnType<typeof setTimeout>;
    });
    const got: string[] = [];
    hub.subscribe('log', (m) => got.push(m.type));
    hub.subscribe('log', () => {});
    hub.connect('ws://x/api/v1/events/ws');
    sockets[0]!.open();
    expect(sockets[0]!.sent).toEqual(['{"subscribe":["log"]}']);
    hub.subscribe('metrics', () => {});
    expect(sockets[0]!.sent[1]).toBe('{"subscribe":["metrics"]}');
    sockets[0]!.message('{"type":"log_snapshot","data":[]}');
    sockets[0]!.message('{"type":"log","data":{"id":"1:1"}}');
    sockets[0]!.message('not json');
    expect(got).toEqual(['log_snapshot', 'log']);

    sockets[0]!.drop(1006);
    expect(hub.state).toBe('reconnecting');
    expect(timers.map(([, ms]) => ms)).toEqual([1000]);
    timers[0]![0]();
    sockets[1]!.open();
    expect(JSON.parse(sockets[1]!.sent[0]!)).toEqual({ subscribe: ['log', 'metrics'] });
  });

  it('goes to login on 1008, shows stopping on 1001 and marks unavailable topics', () => {
    const sockets: FakeSocket[] = [];
    const hub = new EventsHub(() => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    }, () => 0 as unknown as ReturnType<typeof setTimeout>);
    const lost = vi.fn();
    hub.onAuthLost = lost;
    const metrics: string[] = [];
    hub.subscribe('metrics', (m) => metrics.push(m.type));
    hub.connect('ws://x');
    sockets[0]!.open();
    sockets[0]!.message('{"type":"unavailable","data":{"error":"realtime_unavailable","stream":"metrics"}}');
    expect(metrics).toEqual(['unavailable']);
    expect(hub.unavailableCode('metrics')).toBe('realtime_unavailable');
    sockets[0]!.drop(1001);
    expect(hub.state).toBe('stopping');
    hub.connect('ws://x');
    sockets[1]!.drop(1008);
    expect(lost).toHaveBeenCalledOnce();
    expect(hub.state).toBe('closed');
  });

  it('reads an envelope whose data holds exact integers', () => {
    const m = parseEventMessage('{"type":"metrics","data":{"receiveBytesPerSecond":18446744073709551615}}');
    expect(m?.data).toEqual({ receiveBytesPerSecond: 18446744073709551615n });
    expect(parseEventMessage('{"type":"metrics"}')).toBeNull();
  });
});

describe('documents', () => {
  it('decodes a list page and the list policy as the status document writes it', () => {
    const page = decodeListPage(parseJson('{"rows":[{"id":"a"},3],"nextCursor":"v2|x.y","totalCount":18446744073709551615,"observedAtUtc":"2026-01-01T00:00:00Z"}'));
    expect(page).toEqual({ rows: [{ id: 'a' }], nextCursor: 'v2|x.y', totalCount: 18446744073709551615n, observedAtUtc: '2026-01-01T00:00:00Z' });
    expect(decodeListPage({ rows: null })).toBeNull();
    expect(decodeListPolicy({ defaultPageSize: 200, allowedPageSizes: [100, 200, 500], refreshIntervalsSeconds: [5], operationLogDisplayLimit: 1000 }))
      .toEqual({ defaultPageSize: 200, allowedPageSizes: [100, 200, 500], refreshIntervalsSeconds: [5], operationLogDisplayLimit: 1000 });
    expect(decodeListPolicy({ refreshIntervalsSeconds: 5 }).refreshIntervalsSeconds).toEqual([5]);
  });

  it('decodes the status document with a pack and the session document', () => {
    const status = decodeStatus({
      serverHostname: 'host', serverTimezone: 'Asia/Tokyo', serverVersion: '1.1.6', locale: 'fr', locales: ['ja', 'en', 'fr'],
      localeNames: { en: 'English', ja: '日本語', fr: 'Français' }, localeEntries: { 'auth.login': 'Connexion' }, retentionDays: 90,
      routes: [{ id: 'operations', path: '/admin/operations', labelKey: 'views.operations' }],
      listPolicy: { defaultPageSize: 100, allowedPageSizes: [100], refreshIntervalsSeconds: [5], operationLogDisplayLimit: 50 },
    });
    expect(status?.localeEntries).toEqual({ 'auth.login': 'Connexion' });
    expect(status?.routes).toHaveLength(1);
    expect(status?.listPolicy.operationLogDisplayLimit).toBe(50);
    expect(decodeStatus({ locale: 'en' })?.routes).toBeNull();
    expect(decodeStatus({ locale: 'en', routes: [] })?.routes).toBeNull();
    expect(decodeSession({ authenticated: true, bypass: true, username: null, level: 4, csrfToken: null, passwordRequired: false }))
      .toEqual({ authenticated: true, bypass: true, username: null, csrfToken: null, passwordRequired: false });
    expect(decodeSession({})).toBeNull();
  });
});

describe('throttle', () => {
  it('runs a call after a quiet interval at once and folds a burst into one run at the interval end', () => {
    let clock = 0;
    const timers: { at: number; run: () => void }[] = [];
    let runs = 0;
    const t = throttle(() => (runs += 1), 100, () => clock, (run, delay) => {
      timers.push({ at: clock + delay, run });
      return timers.length as unknown as ReturnType<typeof setTimeout>;
    }, () => timers.pop());
    const advance = (to: number) => {
      clock = to;
      for (const timer of timers.splice(0).filter((x) => x.at <= to)) timer.run();
    };
    t();
    expect(runs).toBe(1);
    for (let i = 0; i < 50; i += 1) t();
    expect(runs).toBe(1);
    expect(timers).toHaveLength(1);
    expect(timers[0]!.at).toBe(100);
    advance(100);
    expect(runs).toBe(2); // the burst's last state is drawn
    advance(250);
    t();
    expect(runs).toBe(3);
    t();
    t.cancel();
    advance(1000);
    expect(runs).toBe(3);
  });
});
