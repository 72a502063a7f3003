// The dashboard: live metrics from the events socket (the realtime stream
// when the socket cannot serve them), the last day's charts (the stored KPI
// history with each live snapshot added), statistics, the two status
// documents, the update notice, and the live log.
import { useEffect, useMemo, useState } from 'preact/hooks';

import { paths } from '../../core/api';
import { isObject, parseJson, type Json } from '../../core/json';
import { useApp } from '../../components/context';
import { useResource } from '../../components/resource';
import { DocPanel } from '../../components/doc';
import { LineChart, Sparkline } from './chart';
import { ACTIVITY_COUNTER_KEYS, addPoint, decodeKpiHistory, formatBytes, formatKpiValue, KPI_CHARTS, mergeSnapshot, type KpiPoint } from './kpi';
import { ErrorText, Section } from '../../components/ui';
import { Lazy } from '../../components/lazy';
import type { Translator } from '../../core/i18n';
import { formatCount, formatTime } from '../../core/status';

// The snapshot of a metrics message: the frame's `snapshot`, or the data
// itself when it is the snapshot.
export function snapshotOf(data: Json): { [key: string]: Json } | null {
  if (!isObject(data)) return null;
  if (isObject(data.snapshot)) return data.snapshot;
  return data;
}

export function onlineTotal(snapshot: { [key: string]: Json }): bigint | null {
  const levels = snapshot.onlineUsersByLevel;
  if (!Array.isArray(levels)) return null;
  let sum = 0n;
  for (const v of levels) if (typeof v === 'number' || typeof v === 'bigint') sum += BigInt(v);
  return sum;
}

// One network of a snapshot (`linkedNetwork`, `guildNetwork`): its servers,
// users and files, and the users of each server. Nothing when the snapshot
// leaves it out (no linked server, no connected guild peer). Server names
// come from other servers: text, never markup.
export function NetworkTile({ doc, label, name }: { doc: Json | undefined; label: string; name: string }) {
  const { tr } = useApp();
  if (!isObject(doc)) return null;
  const shares = Array.isArray(doc.shares) ? doc.shares.filter(isObject) : [];
  return (
    <div class="tile wide" data-network={name}>
      <span class="tile-label">{label}</span>
      <span class="tile-value">{formatCount(doc.servers, tr.intlLocale)}</span>
      <ul class="muted">
        <li>
          {tr.t('kpi.network.users')}: {formatCount(doc.users, tr.intlLocale)}
        </li>
        <li>
          {tr.t('kpi.network.files')}: {formatCount(doc.files, tr.intlLocale)}
        </li>
        {shares.map((s) => (
          <li data-server={String(s.name ?? '')}>
            {String(s.name ?? '')}
            {s.local === true ? ` (${tr.t('kpi.network.local')})` : ''}: {formatCount(s.users, tr.intlLocale)}
          </li>
        ))}
      </ul>
    </div>
  );
}

// The latest realtime snapshot for every panel of the dashboard: from the
// events socket's `metrics` topic, or from the realtime stream when the
// socket has not opened within five seconds.
function useLiveSnapshot() {
  const { hub } = useApp();
  const [snapshot, setSnapshot] = useState<{ [key: string]: Json } | null>(null);
  const [unavailable, setUnavailable] = useState<string | null>(null);
  useEffect(() => {
    let source: EventSource | null = null;
    const off = hub.subscribe('metrics', (m) => {
      if (m.type === 'unavailable') {
        setUnavailable(isObject(m.data) && typeof m.data.error === 'string' ? m.data.error : 'unavailable');
        return;
      }
      setUnavailable(null);
      setSnapshot(snapshotOf(m.data));
    });
    const timer = setTimeout(() => {
      if (hub.state === 'open' || typeof EventSource === 'undefined') return;
      source = new EventSource(paths.realtimeMetrics);
      source.addEventListener('metrics', (ev) => {
        try {
          setSnapshot(snapshotOf(parseJson((ev as MessageEvent).data as string)));
        } catch {
          /* a frame that is no JSON is skipped */
        }
      });
    }, 5000);
    return () => {
      off();
      clearTimeout(timer);
      source?.close();
    };
  }, []);
  return { snapshot, unavailable };
}

// The minute a snapshot was taken in, as Unix minutes.
export function sampledMinute(snapshot: { [key: string]: Json } | null): number | null {
  const ms = snapshot && typeof snapshot.sampledAtUtc === 'string' ? Date.parse(snapshot.sampledAtUtc) : NaN;
  return Number.isNaN(ms) ? null : Math.floor(ms / 60000);
}

const num = (v: Json | undefined): number | null =>
  typeof v === 'number' ? v : typeof v === 'bigint' ? Number(v) : null;

// Seconds as days and a clock: "2 d 03:04:05".
export function formatUptime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const days = Math.floor(s / 86400);
  const clock = [Math.floor((s % 86400) / 3600), Math.floor((s % 3600) / 60), s % 60].map((n) => String(n).padStart(2, '0')).join(':');
  return days > 0 ? `${days} d ${clock}` : clock;
}

type Labelled = [key: string, text: string];

// The snapshot's figures, each under its label and in its unit: the
// activity counters, the process, the disk and the machine.
export function snapshotFigures(
  snapshot: { [key: string]: Json },
  tr: Translator,
): Labelled[] {
  const locale = tr.intlLocale;
  const bytes = (v: Json | undefined) => (num(v) === null ? '–' : formatBytes(num(v)!, locale));
  const rate = (v: Json | undefined) => (num(v) === null ? '–' : `${formatBytes(num(v)!, locale)}/s`);
  const out: Labelled[] = [];
  const counters = isObject(snapshot.counters) ? snapshot.counters : {};
  for (const key of ACTIVITY_COUNTER_KEYS) {
    if (!(key in counters)) continue;
    const v = counters[key];
    const label = tr.t(`kpi.counter.${key}`);
    if (key === 'uptimeSeconds') out.push([label, num(v) === null ? '–' : formatUptime(num(v)!)]);
    else if (/Bytes/.test(key)) out.push([label, bytes(v)]);
    else out.push([label, formatCount(v, locale)]);
  }
  const process = isObject(snapshot.process) ? snapshot.process : {};
  const reading = (doc: Json | undefined, write: (v: number) => string) => {
    if (!isObject(doc) || num(doc.value) === null) return tr.t('kpi.unsupported');
    const text = write(num(doc.value)!);
    return doc.status === 'stale' ? `${text} (${tr.t('kpi.stale')})` : text;
  };
  out.push([tr.t('kpi.process.cpuPercent'), reading(process.cpuPercent, (v) => `${formatCount(Math.round(v * 10) / 10, locale)} %`)]);
  out.push([tr.t('kpi.process.residentMemoryBytes'), reading(process.residentMemoryBytes, (v) => formatBytes(v, locale))]);
  const disk = isObject(snapshot.disk) ? snapshot.disk : {};
  out.push([tr.t('kpi.disk.readBytesPerSecond'), rate(disk.readBytesPerSecond)]);
  out.push([tr.t('kpi.disk.writeBytesPerSecond'), rate(disk.writeBytesPerSecond)]);
  out.push([tr.t('kpi.disk.freeBytes'), bytes(disk.freeBytes)]);
  out.push([tr.t('kpi.disk.totalBytes'), bytes(disk.totalBytes)]);
  if (isObject(snapshot.hardware)) {
    const hw = snapshot.hardware;
    out.push([tr.t('kpi.hardware.cpuName'), typeof hw.cpuName === 'string' && hw.cpuName ? hw.cpuName : '–']);
    out.push([tr.t('kpi.hardware.cpuFrequencyMhz'), num(hw.cpuFrequencyMhz) ? `${formatCount(hw.cpuFrequencyMhz, locale)} MHz` : '–']);
    out.push([tr.t('kpi.hardware.totalMemoryBytes'), num(hw.totalMemoryBytes) ? bytes(hw.totalMemoryBytes) : '–']);
  }
  return out;
}

// The users online at each level, named as the server names its levels
// (the interface's own names when the snapshot carries none).
export function levelCounts(snapshot: { [key: string]: Json }, tr: Translator): [string, Json][] {
  const names = Array.isArray(snapshot.onlineUserLevelNames) ? snapshot.onlineUserLevelNames : [];
  const levels = Array.isArray(snapshot.onlineUsersByLevel) ? snapshot.onlineUsersByLevel : [];
  return levels.map((v, i) => {
    const name = names[i];
    return [typeof name === 'string' && name ? name : tr.has(`level.${i}`) ? tr.t(`level.${i}`) : String(i), v];
  });
}

function Metrics({ snapshot, unavailable }: { snapshot: { [key: string]: Json } | null; unavailable: string | null }) {
  const { tr } = useApp();
  return (
    <Section title={tr.t('dashboard.live')}>
      {unavailable ? <p class="warning" role="status">{tr.t('dashboard.unavailable', { code: unavailable })}</p> : null}
      {snapshot ? (
        <div class="tiles">
          <div class="tile">
            <span class="tile-label">{tr.t('kpi.online')}</span>
            <span class="tile-value" data-kpi="online">{formatCount(onlineTotal(snapshot) ?? null, tr.intlLocale)}</span>
            <ul class="muted" aria-label={tr.t('kpi.byLevel')}>
              {levelCounts(snapshot, tr).map(([name, v]) => (
                <li data-level={name}>{name}: {formatCount(v, tr.intlLocale)}</li>
              ))}
            </ul>
          </div>
          <div class="tile">
            <span class="tile-label">{tr.t('kpi.receive')}</span>
            <span class="tile-value">{formatKpiValue(num(snapshot.receiveBytesPerSecond), 'bytesPerSecond', tr.intlLocale)}</span>
          </div>
          <div class="tile">
            <span class="tile-label">{tr.t('kpi.transmit')}</span>
            <span class="tile-value">{formatKpiValue(num(snapshot.transmitBytesPerSecond), 'bytesPerSecond', tr.intlLocale)}</span>
          </div>
          <NetworkTile doc={snapshot.linkedNetwork} label={tr.t('kpi.linkedNetwork')} name="linked" />
          <NetworkTile doc={snapshot.guildNetwork} label={tr.t('kpi.guildNetwork')} name="guild" />
          <div class="tile wide">
            <span class="tile-label">{tr.t('kpi.counters')}</span>
            <dl class="figures">
              {snapshotFigures(snapshot, tr).map(([label, text]) => (
                <div>
                  <dt>{label}</dt>
                  <dd>{text}</dd>
                </div>
              ))}
            </dl>
          </div>
        </div>
      ) : (
        <p class="muted" role="status">{tr.t('dashboard.waiting')}</p>
      )}
    </Section>
  );
}

// The last day's charts: the stored KPI history, then every snapshot added
// as it arrives.
function History({ snapshot }: { snapshot: { [key: string]: Json } | null }) {
  const { api, tr, status, authEpoch } = useApp();
  const [series, setSeries] = useState<Map<string, KpiPoint[]>>(new Map());
  const history = useResource(() => api.get(paths.dashboardHistory), [authEpoch]);
  const failure = history.failure;
  useEffect(() => {
    if (history.data === undefined) return;
    const stored = decodeKpiHistory(history.data);
    // Snapshots that came before the history stay on top of it.
    setSeries((live) => {
      for (const [id, points] of live) stored.set(id, points.reduce((all, p) => addPoint(all, p), stored.get(id) ?? []));
      return stored;
    });
  }, [history.data]);
  useEffect(() => {
    if (snapshot) setSeries((s) => mergeSnapshot(s, snapshot));
  }, [snapshot]);
  const time = useMemo(() => {
    try {
      return new Intl.DateTimeFormat(tr.intlLocale, { hour: '2-digit', minute: '2-digit', timeZone: status.serverTimezone });
    } catch {
      return new Intl.DateTimeFormat(tr.intlLocale, { hour: '2-digit', minute: '2-digit' });
    }
  }, [tr, status.serverTimezone]);
  const counters = snapshot && isObject(snapshot.counters) ? snapshot.counters : {};
  const dayTotals: Record<string, Json | undefined> = { logins: counters.loginsLastDay, searches: counters.searchesLastDay, transfers: counters.transfersLastDay };
  return (
    <Section title={tr.t('dashboard.history')}>
      {failure?.status === 404 ? <p class="muted">{tr.t('error.notAvailable')}</p> : <ErrorText failure={failure} />}
      <div class="charts">
        {KPI_CHARTS.map(({ id, unit }) => {
          const points = series.get(id) ?? [];
          const last = points.length ? points[points.length - 1]!.value : null;
          const label = tr.t(`kpi.series.${id}`);
          const total = dayTotals[id];
          return (
            <figure>
              <figcaption>
                {label}: {formatKpiValue(last, unit, tr.intlLocale)}
                {total !== undefined ? ` · ${tr.t('kpi.lastDay', { count: formatCount(total, tr.intlLocale) })}` : ''}
              </figcaption>
              <LineChart id={id} label={label} points={points} format={(v) => formatKpiValue(v, unit, tr.intlLocale)}
                formatTime={(at) => time.format(new Date(at * 1000))} empty={tr.t('kpi.noPoints')} />
            </figure>
          );
        })}
      </div>
    </Section>
  );
}

// The statistics ranges and their length in days; the dashboard offers
// those the KPI retention keeps (the server clamps a longer one anyway).
const STATISTICS_RANGES: readonly (readonly [string, number])[] = [
  ['1h', 1 / 24],
  ['24h', 1],
  ['7d', 7],
  ['30d', 30],
  ['90d', 90],
];

export function statisticsRanges(retentionDays: number): string[] {
  const kept = Math.max(retentionDays, 1);
  return STATISTICS_RANGES.filter(([, days]) => days <= kept).map(([range]) => range);
}

export interface StatisticsSeries {
  count: number;
  firstStart: number | null;
  cpu: number[];
  memory: number[];
}

// The stored buckets of a statistics answer, oldest first: the processor
// and memory averages the buckets know (an unknown one is left out).
export function statisticsSeries(data: Json): StatisticsSeries {
  const points = isObject(data) && Array.isArray(data.points) ? data.points.filter(isObject) : [];
  const cpu: number[] = [];
  const memory: number[] = [];
  for (const p of points) {
    const c = num(p.cpuAverage);
    const m = num(p.memoryAverage);
    if (c !== null) cpu.push(c);
    if (m !== null) memory.push(m);
  }
  return { count: points.length, firstStart: points.length ? num(points[0]!.bucketStartUtc) : null, cpu, memory };
}

// The statistics of a range, read again whenever a live snapshot starts a
// new minute (the minute just closed is stored by then).
function Statistics({ minute }: { minute: number | null }) {
  const { api, tr, status, authEpoch } = useApp();
  const ranges = statisticsRanges(status.retentionDays);
  const [range, setRange] = useState('24h');
  const stored = useResource(() => api.get(`${paths.statistics}?range=${encodeURIComponent(range)}`), [range, authEpoch, minute]);
  const failure = stored.failure;
  const series = useMemo(() => (stored.data === undefined ? null : statisticsSeries(stored.data)), [stored.data]);
  const last = (values: number[]) => (values.length ? values[values.length - 1]! : null);
  const select = (
    <label>
      {tr.t('statistics.range')}{' '}
      <select name="statistics-range" value={range} onChange={(e) => setRange((e.currentTarget as HTMLSelectElement).value)}>
        {ranges.map((r) => (
          <option value={r}>{tr.t(`statistics.range.${r}`)}</option>
        ))}
      </select>
    </label>
  );
  return (
    <Section title={tr.t('dashboard.statistics')} actions={select}>
      <ErrorText failure={failure} />
      {series && series.count === 0 ? <p class="muted" role="status">{tr.t('statistics.empty')}</p> : null}
      {series && series.count > 0 ? (
        <div class="charts" data-statistics-buckets={String(series.count)}>
          <p class="muted">
            {tr.t('statistics.buckets', {
              count: formatCount(series.count, tr.intlLocale),
              from: formatTime(new Date((series.firstStart ?? 0) * 1000).toISOString(), tr.intlLocale, status.serverTimezone),
            })}
          </p>
          <figure>
            <figcaption>
              {tr.t('statistics.cpuAverage')}: {formatCount(last(series.cpu) === null ? null : Math.round(last(series.cpu)! * 10) / 10, tr.intlLocale)} %
            </figcaption>
            <Sparkline values={series.cpu} label={tr.t('statistics.cpuAverage')} />
          </figure>
          <figure>
            <figcaption>
              {tr.t('statistics.memoryAverage')}: {formatCount(last(series.memory) === null ? null : Math.round(last(series.memory)!), tr.intlLocale)} B
            </figcaption>
            <Sparkline values={series.memory} label={tr.t('statistics.memoryAverage')} />
          </figure>
        </div>
      ) : null}
    </Section>
  );
}

// What no operator may miss, at the top of the dashboard: an endpoint the
// server could not listen on, where clients therefore cannot connect.
function ListenerAlarm() {
  const { api, tr, authEpoch } = useApp();
  const { data } = useResource(() => api.get(paths.listenerStatus), [authEpoch]);
  const failed = isObject(data) && Array.isArray(data.listeners) ? data.listeners.filter((l) => isObject(l) && l.state === 'error') : [];
  return (
    <>
      {failed.filter(isObject).map((l) => (
        <p class="warning" role="alert" data-testid="listener-failed">
          {tr.t('dashboard.listenerFailed', {
            address: /:/.test(String(l.address)) ? `[${String(l.address)}]:${String(l.port)}` : `${String(l.address)}:${String(l.port)}`,
            reason: typeof l.errorText === 'string' && l.errorText ? l.errorText : tr.t(`state.${String(l.state)}`),
          })}
        </p>
      ))}
    </>
  );
}

export function Operations() {
  const { tr } = useApp();
  const live = useLiveSnapshot();
  return (
    <div class="screen">
      <h1>{tr.t('views.operations')}</h1>
      <ListenerAlarm />
      <DocPanel path={paths.ready} title={tr.t('dashboard.ready')} />
      <DocPanel path={paths.updateNotice} title={tr.t('dashboard.updateNotice')} />
      <Metrics snapshot={live.snapshot} unavailable={live.unavailable} />
      <History snapshot={live.snapshot} />
      <Lazy load={() => import('./live-log-view')} />
      <Statistics minute={sampledMinute(live.snapshot)} />
      <DocPanel path={paths.listenerStatus} title={tr.t('dashboard.listeners')} />
      <DocPanel path={paths.wallopStatus} title={tr.t('dashboard.wallop')} />
      <DocPanel path={paths.logsHealth} title={tr.t('dashboard.logHealth')} />
    </div>
  );
}
