// The dashboard's charted figures: the series of the KPI history document,
// kept up to date with each realtime snapshot the way the server keeps its
// own history (one point per minute; a newer sample of the same minute
// replaces the older one; a day at most), and the figures' units.
import { isObject, type Json } from '../../core/json';

export interface KpiPoint {
  at: number; // Unix seconds
  value: number | null;
}

export type KpiSeriesMap = ReadonlyMap<string, readonly KpiPoint[]>;

// The charts of the dashboard in the order they are drawn, each with the
// series it reads and the unit of its values.
export type KpiUnit = 'count' | 'bytesPerSecond';
export const KPI_CHARTS: readonly { id: string; unit: KpiUnit }[] = [
  { id: 'online_users', unit: 'count' },
  { id: 'logins', unit: 'count' },
  { id: 'receive_bytes_per_second', unit: 'bytesPerSecond' },
  { id: 'transmit_bytes_per_second', unit: 'bytesPerSecond' },
  { id: 'searches', unit: 'count' },
  { id: 'transfers', unit: 'count' },
  { id: 'committed_files', unit: 'count' },
];

// The members of the activity counters document of a snapshot, in order.
export const ACTIVITY_COUNTER_KEYS = [
  'onlineUsers', 'userCapacity', 'committedFiles', 'committedBytes', 'connectedLinks', 'receivedBytesSinceStart',
  'transmittedBytesSinceStart', 'onlineUsersPeak', 'committedFilesPeak', 'receivedBytesLastMinute',
  'transmittedBytesLastMinute', 'loginsLastMinute', 'searchesLastMinute', 'browsesLastMinute', 'transfersLastMinute',
  'loginsLastDay', 'searchesLastDay', 'browsesLastDay', 'transfersLastDay', 'loginsSinceStart', 'searchesSinceStart',
  'transfersSinceStart', 'uptimeSeconds',
] as const;

const DAY_SECONDS = 86_400;

function num(v: Json | undefined): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'bigint') return Number(v);
  return null;
}

function unixSeconds(v: Json | undefined): number | null {
  if (typeof v !== 'string') return null;
  const ms = Date.parse(v);
  return Number.isNaN(ms) ? null : Math.floor(ms / 1000);
}

// The points of one `{id, points: [{sampledAtUtc, value}]}` series; a point
// without a readable time is left out.
function seriesPoints(series: { [key: string]: Json }): KpiPoint[] {
  const points = Array.isArray(series.points) ? series.points.filter(isObject) : [];
  const out: KpiPoint[] = [];
  for (const p of points) {
    const at = unixSeconds(p.sampledAtUtc);
    if (at !== null) out.push({ at, value: num(p.value) });
  }
  return out.sort((a, b) => a.at - b.at);
}

// The series of a dashboard history document by id.
export function decodeKpiHistory(data: Json): Map<string, KpiPoint[]> {
  const out = new Map<string, KpiPoint[]>();
  const list = isObject(data) && Array.isArray(data.series) ? data.series.filter(isObject) : [];
  for (const s of list) if (typeof s.id === 'string') out.set(s.id, seriesPoints(s));
  return out;
}

// One point into a series: a point of a minute the series holds replaces
// it, a new minute is inserted in time order, and points more than a day
// older than the newest are dropped.
export function addPoint(points: readonly KpiPoint[], point: KpiPoint): KpiPoint[] {
  const minute = Math.floor(point.at / 60);
  const out = points.filter((p) => Math.floor(p.at / 60) !== minute);
  let at = out.length;
  while (at > 0 && out[at - 1]!.at > point.at) at -= 1;
  out.splice(at, 0, point);
  const newest = out[out.length - 1]!.at;
  return out.filter((p) => newest - p.at <= DAY_SECONDS);
}

// The snapshot's figures added to the series: users online, shared files,
// the two traffic rates, the logins of the minute that last closed (a
// figure the history does not keep) and the minutes of searches and
// transfers the snapshot carries.
export function mergeSnapshot(series: KpiSeriesMap, snapshot: { [key: string]: Json }): Map<string, KpiPoint[]> {
  const out = new Map<string, KpiPoint[]>(Array.from(series, ([id, points]) => [id, [...points]]));
  const at = unixSeconds(snapshot.sampledAtUtc);
  if (at === null) return out;
  const put = (id: string, point: KpiPoint) => out.set(id, addPoint(out.get(id) ?? [], point));
  const counters = isObject(snapshot.counters) ? snapshot.counters : {};
  // The history records the counter; the level counts add up to it.
  const byLevel = Array.isArray(snapshot.onlineUsersByLevel) ? snapshot.onlineUsersByLevel.map(num) : null;
  const levelSum = byLevel && byLevel.every((v) => v !== null) ? byLevel.reduce<number>((a, v) => a + v!, 0) : null;
  const online = num(counters.onlineUsers) ?? levelSum;
  if (online !== null) put('online_users', { at, value: online });
  const files = num(counters.committedFiles);
  if (files !== null) put('committed_files', { at, value: files });
  for (const [id, key] of [['receive_bytes_per_second', 'receiveBytesPerSecond'], ['transmit_bytes_per_second', 'transmitBytesPerSecond']] as const) {
    const v = num(snapshot[key]);
    if (v !== null) put(id, { at, value: v });
  }
  const logins = num(counters.loginsLastMinute);
  if (logins !== null) put('logins', { at: (Math.floor(at / 60) - 1) * 60, value: logins });
  const activity = Array.isArray(snapshot.activity) ? snapshot.activity.filter(isObject) : [];
  for (const id of ['searches', 'transfers']) {
    const minutes = activity.find((s) => s.id === id);
    if (minutes) for (const p of seriesPoints(minutes)) put(id, p);
  }
  return out;
}

// A byte amount with a binary prefix, one decimal from KiB on.
export function formatBytes(v: number, locale: string): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let n = v;
  let unit = 0;
  while (Math.abs(n) >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : 1;
  return `${n.toLocaleString(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits })} ${units[unit]}`;
}

export function formatKpiValue(v: number | null, unit: KpiUnit, locale: string): string {
  if (v === null) return '–';
  if (unit === 'bytesPerSecond') return `${formatBytes(v, locale)}/s`;
  return (Math.round(v * 10) / 10).toLocaleString(locale);
}
