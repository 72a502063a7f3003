// The dashboard: live metrics from the events socket (the realtime stream
// when the socket cannot serve them), the stored KPI history, statistics,
// the two status documents, the update notice, and the live log.
import { useEffect, useState } from 'preact/hooks';

import { paths, type ApiFailure } from '../core/api';
import { isObject, parseJson, type Json } from '../core/json';
import { useApp } from '../components/context';
import { DocPanel, DocView } from '../components/doc';
import { Sparkline } from '../components/chart';
import { ErrorText, Section } from '../components/ui';
import { Lazy } from '../components/lazy';
import { formatCount, formatTime } from '../core/status';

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

function Metrics() {
  const { hub, tr } = useApp();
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
    // Without the socket the realtime stream carries the same frames.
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

  const names = snapshot && Array.isArray(snapshot.onlineUserLevelNames) ? snapshot.onlineUserLevelNames : [];
  const levels = snapshot && Array.isArray(snapshot.onlineUsersByLevel) ? snapshot.onlineUsersByLevel : [];
  return (
    <Section title={tr.t('dashboard.live')}>
      {unavailable ? <p class="warning" role="status">{tr.t('dashboard.unavailable', { code: unavailable })}</p> : null}
      {snapshot ? (
        <div class="tiles">
          <div class="tile">
            <span class="tile-label">{tr.t('kpi.online')}</span>
            <span class="tile-value" data-kpi="online">{formatCount(onlineTotal(snapshot) ?? null, tr.intlLocale)}</span>
            <ul class="muted">
              {levels.map((v, i) => (
                <li>{typeof names[i] === 'string' ? (names[i] as string) : String(i)}: {formatCount(v, tr.intlLocale)}</li>
              ))}
            </ul>
          </div>
          <div class="tile">
            <span class="tile-label">{tr.t('kpi.receive')}</span>
            <span class="tile-value">{formatCount(snapshot.receiveBytesPerSecond, tr.intlLocale)} B/s</span>
          </div>
          <div class="tile">
            <span class="tile-label">{tr.t('kpi.transmit')}</span>
            <span class="tile-value">{formatCount(snapshot.transmitBytesPerSecond, tr.intlLocale)} B/s</span>
          </div>
          <NetworkTile doc={snapshot.linkedNetwork} label={tr.t('kpi.linkedNetwork')} name="linked" />
          <NetworkTile doc={snapshot.guildNetwork} label={tr.t('kpi.guildNetwork')} name="guild" />
          <div class="tile wide">
            <span class="tile-label">{tr.t('kpi.counters')}</span>
            <DocView value={snapshot.counters} />
          </div>
          <div class="tile wide">
            <span class="tile-label">{tr.t('kpi.process')}</span>
            <DocView value={snapshot.process} />
          </div>
        </div>
      ) : (
        <p class="muted" role="status">{tr.t('dashboard.waiting')}</p>
      )}
    </Section>
  );
}

function History() {
  const { api, tr, authEpoch } = useApp();
  const [series, setSeries] = useState<{ id: string; values: number[] }[]>([]);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  useEffect(() => {
    void api.get(paths.dashboardHistory).then((r) => {
      if (!r.ok) return setFailure(r.failure);
      const list = isObject(r.data) && Array.isArray(r.data.series) ? r.data.series : [];
      setSeries(
        list.filter(isObject).map((s) => ({
          id: typeof s.id === 'string' ? s.id : '',
          values: Array.isArray(s.points)
            ? s.points.filter(isObject).map((p) => (typeof p.value === 'number' ? p.value : Number(p.value ?? 0)))
            : [],
        })),
      );
    });
  }, [authEpoch]);
  return (
    <Section title={tr.t('dashboard.history')}>
      {failure?.status === 404 ? <p class="muted">{tr.t('error.notAvailable')}</p> : <ErrorText failure={failure} />}
      <div class="charts">
        {series.map((s) => (
          <figure>
            <figcaption>{tr.has(`kpi.series.${s.id}`) ? tr.t(`kpi.series.${s.id}`) : s.id}</figcaption>
            <Sparkline values={s.values} label={s.id} />
          </figure>
        ))}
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
  const num = (v: Json | undefined) => (typeof v === 'number' || typeof v === 'bigint' ? Number(v) : null);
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

function Statistics() {
  const { api, tr, status, authEpoch } = useApp();
  const ranges = statisticsRanges(status.retentionDays);
  const [range, setRange] = useState('24h');
  const [series, setSeries] = useState<StatisticsSeries | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  useEffect(() => {
    void api.get(`${paths.statistics}?range=${encodeURIComponent(range)}`).then((r) => {
      if (!r.ok) return setFailure(r.failure);
      setFailure(null);
      setSeries(statisticsSeries(r.data));
    });
  }, [range, authEpoch]);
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

export function Operations() {
  const { tr } = useApp();
  return (
    <div class="screen">
      <h1>{tr.t('views.operations')}</h1>
      <DocPanel path={paths.ready} title={tr.t('dashboard.ready')} />
      <DocPanel path={paths.updateNotice} title={tr.t('dashboard.updateNotice')} />
      <Metrics />
      <History />
      <Lazy load={() => import('../views/live-log-view')} />
      <Statistics />
      <DocPanel path={paths.listenerStatus} title={tr.t('dashboard.listeners')} />
      <DocPanel path={paths.wallopStatus} title={tr.t('dashboard.wallop')} />
      <DocPanel path={paths.logsHealth} title={tr.t('dashboard.logHealth')} />
    </div>
  );
}
