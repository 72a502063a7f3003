// The dashboard's network tiles: what a snapshot's linked and guild
// network documents show, and that a network the snapshot leaves out is
// not shown at all; the statistics ranges and series the charts draw; the
// last day's series, kept up to date from the live snapshots, and the
// labelled figures.
import { afterEach, describe, expect, it } from 'vitest';

import { chartGeometry } from '../../../../src/features/operations/chart';
import { ApiClient } from '../../../../src/core/api';
import { Translator } from '../../../../src/core/i18n';
import { parseJson } from '../../../../src/core/json';
import { addPoint, decodeKpiHistory, formatKpiValue, mergeSnapshot } from '../../../../src/features/operations/kpi';
import {
  levelCounts, NetworkTile, onlineTotal, Operations, snapshotFigures, snapshotOf, statisticsRanges, statisticsSeries,
} from '../../../../src/features/operations/operations';
import { mount, testContext } from '../../mount';

afterEach(() => {
  document.body.innerHTML = '';
});

// A snapshot record as the server writes it: a guild of this server and two
// peers, one of which names itself with markup; no linked servers.
const record = parseJson(`{"epoch":"e","sequence":7,"expectedCadenceSeconds":2,"snapshot":{
  "counters":{},"process":{},"receiveBytesPerSecond":0,"transmitBytesPerSecond":0,
  "disk":{"readBytesPerSecond":null,"writeBytesPerSecond":null,"freeBytes":null,"totalBytes":null},
  "guildNetwork":{"servers":3,"users":12345,"files":null,"bytes":null,"capacity":null,
    "usersPeak":12345,"filesPeak":null,"bytesPeak":null,
    "shares":[{"name":"alpha.test","users":5,"local":true},{"name":"beta.test","users":12000,"local":false},
              {"name":"<b>gamma</b>","users":340,"local":false}]},
  "sampledAtUtc":"2026-12-18T08:00:00Z"}}`);

describe('network tiles', () => {
  it('shows the guild network: servers, users, files and the users of each server', () => {
    const snapshot = snapshotOf(record)!;
    const root = mount(<NetworkTile doc={snapshot.guildNetwork} label="Guild" name="guild" />);
    const tile = root.querySelector('[data-network="guild"]')!;
    expect(tile.querySelector('.tile-value')!.textContent).toBe('3');
    const lines = [...tile.querySelectorAll('li')].map((li) => li.textContent);
    expect(lines).toEqual([
      'Users: 12,345',
      'Files: –',
      'alpha.test (this server): 5',
      'beta.test: 12,000',
      '<b>gamma</b>: 340',
    ]);
    expect(tile.querySelector('b')).toBeNull();
  });

  it('shows nothing for a network the snapshot leaves out', () => {
    const snapshot = snapshotOf(record)!;
    const root = mount(<NetworkTile doc={snapshot.linkedNetwork} label="Linked" name="linked" />);
    expect(root.querySelector('[data-network]')).toBeNull();
    expect(root.textContent).toBe('');
  });

  it('keeps a network without shares, in Japanese too', () => {
    const root = mount(
      <NetworkTile doc={{ servers: 1, users: 0, files: 0, shares: [] }} label="ギルド" name="guild" />,
      testContext('ja'),
    );
    expect([...root.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['ユーザー: 0', 'ファイル: 0']);
  });
});

describe('statistics', () => {
  it('offers the ranges the retention keeps', () => {
    expect(statisticsRanges(1)).toEqual(['1h', '24h']);
    expect(statisticsRanges(7)).toEqual(['1h', '24h', '7d']);
    expect(statisticsRanges(90)).toEqual(['1h', '24h', '7d', '30d', '90d']);
  });

  it('charts the averages the buckets know, oldest first', () => {
    const series = statisticsSeries(parseJson(`{"range":"24h","points":[
      {"bucketStartUtc":1704065400,"bucketWidthSeconds":60,"cpuAverage":3.0,"cpuMaximum":4.0,"memoryAverage":1000.5,"memoryMaximum":2048,"sampleCount":4},
      {"bucketStartUtc":1704065460,"bucketWidthSeconds":60,"cpuAverage":null,"cpuMaximum":null,"memoryAverage":2000,"memoryMaximum":4096,"sampleCount":1}]}`));
    expect(series).toEqual({ count: 2, firstStart: 1704065400, cpu: [3], memory: [1000.5, 2000] });
    expect(statisticsSeries(parseJson('{"range":"1h","points":[]}'))).toEqual({ count: 0, firstStart: null, cpu: [], memory: [] });
  });
});

// A snapshot record as the events socket pushes it, at `at` with `online`
// users and the given logins of the minute that last closed.
function frame(at: string, online: number, loginsLastMinute: number, extra = '') {
  return parseJson(`{"epoch":"e","sequence":1,"expectedCadenceSeconds":2,"snapshot":{
    "onlineUsersByLevel":[0,${online},0,0,0,0],"onlineUserLevelNames":["Leech","Member","Moderator","Admin","Elite","Console"],
    ${extra}
    "counters":{"onlineUsers":${online},"committedFiles":7,"loginsLastMinute":${loginsLastMinute},"loginsLastDay":12,"searchesLastDay":3,"uptimeSeconds":93784,
      "receivedBytesSinceStart":1536},
    "process":{"cpuPercent":{"status":"stale","value":2.25},"residentMemoryBytes":{"status":"unsupported","value":null,"reason":"process_unavailable"}},
    "receiveBytesPerSecond":2048,"transmitBytesPerSecond":10,
    "disk":{"readBytesPerSecond":null,"writeBytesPerSecond":null,"freeBytes":null,"totalBytes":null},
    "sampledAtUtc":"${at}"}}`);
}
const snap = (...args: Parameters<typeof frame>) => snapshotOf(frame(...args))!;
const at = (iso: string) => Date.parse(iso) / 1000;

describe('KPI series', () => {
  const history = decodeKpiHistory(parseJson(`{"series":[
    {"id":"online_users","expectedCadenceSeconds":60,"points":[
      {"sampledAtUtc":"2026-12-18T08:01:30Z","value":2.0},{"sampledAtUtc":"2026-12-17T08:01:55Z","value":9.0},{"sampledAtUtc":"bad","value":1.0}]},
    {"id":"searches","expectedCadenceSeconds":60,"points":[{"sampledAtUtc":"2026-12-18T08:00:00Z","value":4.0}]},
    {"id":"cpu_percent","expectedCadenceSeconds":60,"points":[{"sampledAtUtc":"2026-12-18T08:01:00Z","value":null}]}]}`));

  it('reads the history oldest first and leaves out a point without a time', () => {
    expect(history.get('online_users')).toEqual([
      { at: at('2026-12-17T08:01:55Z'), value: 9 },
      { at: at('2026-12-18T08:01:30Z'), value: 2 },
    ]);
    expect(history.get('cpu_percent')).toEqual([{ at: at('2026-12-18T08:01:00Z'), value: null }]);
  });

  it('adds each snapshot as the server keeps its history: a minute once, a day at most', () => {
    // The same minute replaces the stored point; the day-old point goes
    // once a newer minute is more than a day after it.
    let series = mergeSnapshot(history, snap('2026-12-18T08:01:50Z', 3, 0));
    expect(series.get('online_users')).toEqual([
      { at: at('2026-12-17T08:01:55Z'), value: 9 },
      { at: at('2026-12-18T08:01:50Z'), value: 3 },
    ]);
    series = mergeSnapshot(series, snap('2026-12-18T08:02:04Z', 5, 2,
      '"activity":[{"id":"searches","expectedCadenceSeconds":60,"points":[{"sampledAtUtc":"2026-12-18T08:00:00Z","value":6.0},{"sampledAtUtc":"2026-12-18T08:01:00Z","value":1.0}]}],'));
    expect(series.get('online_users')).toEqual([
      { at: at('2026-12-18T08:01:50Z'), value: 3 },
      { at: at('2026-12-18T08:02:04Z'), value: 5 },
    ]);
    // Logins count for the minute that closed; searches come by minute.
    expect(series.get('logins')).toEqual([
      { at: at('2026-12-18T08:00:00Z'), value: 0 },
      { at: at('2026-12-18T08:01:00Z'), value: 2 },
    ]);
    expect(series.get('searches')).toEqual([
      { at: at('2026-12-18T08:00:00Z'), value: 6 },
      { at: at('2026-12-18T08:01:00Z'), value: 1 },
    ]);
    expect(series.get('receive_bytes_per_second')!.map((p) => p.value)).toEqual([2048, 2048]);
    expect(series.get('committed_files')!.map((p) => p.value)).toEqual([7, 7]);
    // The history it started from is left as it was.
    expect(history.get('online_users')).toHaveLength(2);
  });

  it('keeps a point that arrives late in time order', () => {
    const points = addPoint([{ at: 120, value: 1 }, { at: 240, value: 3 }], { at: 185, value: 2 });
    expect(points.map((p) => p.at)).toEqual([120, 185, 240]);
  });

  it('writes rates with a binary prefix', () => {
    expect([0, 1023, 1536, 5 * 1024 * 1024].map((v) => formatKpiValue(v, 'bytesPerSecond', 'en'))).toEqual([
      '0 B/s', '1,023 B/s', '1.5 KiB/s', '5.0 MiB/s',
    ]);
    expect(formatKpiValue(null, 'count', 'en')).toBe('–');
  });
});

describe('chart geometry', () => {
  it('draws a lone point as a dot and breaks the line at a missing value', () => {
    const one = chartGeometry([{ at: 60, value: 4 }], 100, 50);
    expect(one.lines).toEqual([]);
    expect(one.dots).toEqual([{ x: 50, y: 2 }]);
    const gap = chartGeometry([{ at: 0, value: 0 }, { at: 50, value: 2 }, { at: 100, value: null }, { at: 150, value: 1 }, { at: 200, value: 1 }], 200, 50);
    expect(gap.top).toBe(2);
    expect(gap.lines).toEqual(['0.0,48.0 50.0,2.0', '150.0,25.0 200.0,25.0']);
    expect(gap.dots).toEqual([]);
  });
});

describe('live figures', () => {
  it('labels every figure with its unit, in Japanese too', () => {
    const en = new Map(snapshotFigures(snap('2026-12-18T08:00:00Z', 1, 0), new Translator('en')));
    expect(en.get('Logins in the last day')).toBe('12');
    expect(en.get('Received since start')).toBe('1.5 KiB');
    expect(en.get('Running for')).toBe('1 d 02:03:04');
    expect(en.get('Processor use of the server')).toBe('2.3 % (not current)');
    expect(en.get('Memory of the server')).toBe('not available on this system');
    expect(en.get('Disk reads')).toBe('–');
    const ja = new Map(snapshotFigures(snap('2026-12-18T08:00:00Z', 1, 0), new Translator('ja')));
    expect(ja.get('直近 1 日のログイン')).toBe('12');
    expect([...ja.keys()].some((k) => k.startsWith('kpi.'))).toBe(false);
  });

  it('counts the users online by the names the server gives its levels', () => {
    expect(levelCounts(snap('2026-12-18T08:00:00Z', 4, 0), new Translator('en'))[1]).toEqual(['Member', 4]);
    const unnamed = snapshotOf(parseJson('{"onlineUsersByLevel":[1,0,0,0,0,2]}'))!;
    expect(levelCounts(unnamed, new Translator('en')).map(([name]) => name)).toEqual(['Leech', 'User', 'Moderator', 'Admin', 'Elite', '5']);
  });

  it('moves the charts with each snapshot of the events socket', async () => {
    const ctx = testContext();
    ctx.api = new ApiClient(async (input) => {
      const body = String(input).startsWith('/api/v1/dashboard/history')
        ? '{"series":[{"id":"online_users","expectedCadenceSeconds":60,"points":[{"sampledAtUtc":"2026-12-18T07:58:10Z","value":1.0}]}]}'
        : '{}';
      return new Response(body, { headers: { 'content-type': 'application/json' } });
    });
    const root = mount(<Operations />, ctx);
    const chart = () => root.querySelector<HTMLElement>('[data-series=online_users]');
    await until(() => (chart()?.dataset.points === '1' ? chart() : null));
    ctx.hub.dispatch({ type: 'metrics', data: frame('2026-12-18T08:00:02Z', 2, 1) });
    await until(() => (chart()?.dataset.last === '2' ? chart() : null));
    ctx.hub.dispatch({ type: 'metrics', data: frame('2026-12-18T08:01:02Z', 5, 3) });
    await until(() => (chart()?.dataset.last === '5' ? chart() : null));
    expect(chart()!.dataset.points).toBe('3');
    expect(chart()!.querySelector('polyline')!.getAttribute('points')!.split(' ')).toHaveLength(3);
    const logins = root.querySelector<HTMLElement>('[data-series=logins]')!;
    expect(logins.dataset.last).toBe('3');
    expect(logins.closest('figure')!.querySelector('figcaption')!.textContent).toBe('Logins per minute: 3 · 12 in the last day');
    expect(root.querySelector('[data-level=Member]')!.textContent).toBe('Member: 5');
  });
});

describe('listeners', () => {
  // An endpoint the server could not listen on is said at the top, with its
  // address, port and the system's reason; listening ones say nothing.
  it.each([
    ['en', '0.0.0.0', 'Clients cannot connect to 0.0.0.0:8888: the server could not listen there (Address already in use).'],
    ['en', '::', 'Clients cannot connect to [::]:8888: the server could not listen there (Address already in use).'],
    ['ja', '0.0.0.0', 'クライアントは 0.0.0.0:8888 に接続できません。サーバーがそこで待ち受けられませんでした（Address already in use）。'],
  ])('says in %s that clients cannot connect to %s', async (locale, address, said) => {
    const ctx = testContext(locale);
    ctx.api = new ApiClient(async (input) => new Response(String(input) === '/api/v1/status/zozi-diz-listeners'
      ? JSON.stringify({ desiredRevision: 2, dataPlaneState: 'degraded', listeners: [
        { address: '127.0.0.1', port: 8899, state: 'listening', errorId: null, errorText: null },
        { address, port: 8888, state: 'error', errorId: 'OPENNAP_BIND_FAILED', errorText: 'Address already in use' }] })
      : '{}', { headers: { 'content-type': 'application/json' } }));
    const root = mount(<Operations />, ctx);
    const alarms = await until(() => { const found = root.querySelectorAll('[data-testid=listener-failed]'); return found.length ? found : null; });
    expect(alarms).toHaveLength(1);
    expect(alarms[0]!.textContent!.startsWith(said)).toBe(true);
  });
});

describe('live statistics', () => {
  it('reads the stored statistics again when a snapshot starts a new minute, not with every snapshot', async () => {
    const ctx = testContext();
    const asked: string[] = [];
    ctx.api = new ApiClient(async (input) => {
      if (String(input).startsWith('/api/v1/statistics')) asked.push(String(input));
      return new Response('{}', { headers: { 'content-type': 'application/json' } });
    });
    mount(<Operations />, ctx);
    await until(() => asked.length === 1);
    ctx.hub.dispatch({ type: 'metrics', data: frame('2026-12-18T08:00:02Z', 1, 0) });
    await until(() => asked.length === 2);
    ctx.hub.dispatch({ type: 'metrics', data: frame('2026-12-18T08:00:04Z', 1, 0) });
    ctx.hub.dispatch({ type: 'metrics', data: frame('2026-12-18T08:00:06Z', 1, 0) });
    await new Promise((r) => setTimeout(r, 50));
    expect(asked).toHaveLength(2);
    ctx.hub.dispatch({ type: 'metrics', data: frame('2026-12-18T08:01:00Z', 1, 0) });
    await until(() => asked.length === 3);
    expect(asked.every((a) => a === '/api/v1/statistics?range=24h')).toBe(true);
  });

  it('shows the range chosen last, whichever answer comes last', async () => {
    const ctx = testContext();
    const slow: ((r: Response) => void)[] = [];
    const points = (n: number) => JSON.stringify({ points: Array.from({ length: n }, (_, i) => ({ bucketStartUtc: 1766044800 + i * 60, cpuAverage: 1, memoryAverage: 2 })) });
    ctx.api = new ApiClient(async (input) => {
      const url = String(input);
      if (url === '/api/v1/statistics?range=24h') return new Promise<Response>((r) => slow.push(r));
      if (url === '/api/v1/statistics?range=1h') return new Response(points(2), { headers: { 'content-type': 'application/json' } });
      return new Response('{}', { headers: { 'content-type': 'application/json' } });
    });
    const root = mount(<Operations />, ctx);
    await until(() => slow.length === 1);
    const range = root.querySelector<HTMLSelectElement>('select[name=statistics-range]')!;
    range.value = '1h';
    range.dispatchEvent(new Event('change'));
    const buckets = () => root.querySelector<HTMLElement>('[data-statistics-buckets]')?.dataset.statisticsBuckets;
    await until(() => buckets() === '2');
    slow[0]!(new Response(points(5), { headers: { 'content-type': 'application/json' } }));
    await new Promise((r) => setTimeout(r, 50));
    expect(buckets()).toBe('2');
  });
});

async function until<T>(find: () => T | null): Promise<T> {
  for (let i = 0; i < 200; i++) {
    const found = find();
    if (found) return found;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('not rendered');
}

describe('metrics frames', () => {
  it('reads the metrics frame or a bare snapshot and sums the levels exactly', () => {
    const snap = { onlineUsersByLevel: [1, 2, 9007199254740993n, 0, 0, 0] };
    expect(snapshotOf({ epoch: 'e', sequence: 1, snapshot: snap })).toBe(snap);
    expect(snapshotOf(snap)).toBe(snap);
    expect(onlineTotal(snap)).toBe(9007199254740996n);
  });
});
