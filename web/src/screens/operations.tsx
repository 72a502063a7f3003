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
import { formatCount } from '../core/status';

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
      <DocPanel path={paths.statistics} title={tr.t('dashboard.statistics')} />
      <DocPanel path={paths.listenerStatus} title={tr.t('dashboard.listeners')} />
      <DocPanel path={paths.wallopStatus} title={tr.t('dashboard.wallop')} />
      <DocPanel path={paths.logsHealth} title={tr.t('dashboard.logHealth')} />
    </div>
  );
}
