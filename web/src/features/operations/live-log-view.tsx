// The operation log, live: the socket's snapshot and events (the log
// stream when the socket cannot serve them), older pages from the history,
// and the log-output settings that say what is recorded and shown.
import { Component } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';

import { paths, type ApiFailure } from '../../core/api';
import { isObject, parseJson, type Json } from '../../core/json';
import { OperationLog, type LogEvent } from './oplog';
import { formatTime } from '../../core/status';
import { throttle } from '../../core/throttle';
import { useApp } from '../../components/context';
import { useResource } from '../../components/resource';
import { ErrorText, Section } from '../../components/ui';

export default function LiveLogView() {
  const { api, hub, tr, status } = useApp();
  const log = useMemo(() => new OperationLog(status.listPolicy.operationLogDisplayLimit), []);
  const [, setVersion] = useState(0);
  const [unavailable, setUnavailable] = useState<string | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [hasEarlier, setHasEarlier] = useState(true);
  // Events can arrive a hundred a second: the list is drawn at most every
  // 100 ms, whatever the rate.
  const bump = useMemo(() => throttle(() => setVersion((n) => n + 1), 100), []);

  // What the log-output settings hide from the list.
  const output = useResource(() => api.get(paths.logOutput), []);
  useEffect(() => {
    const doc = output.data;
    if (isObject(doc) && Array.isArray(doc.hiddenNoticeModes)) {
      log.setHiddenModes(new Set(doc.hiddenNoticeModes.filter((m): m is string => typeof m === 'string')));
      bump();
    }
  }, [output.data]);

  useEffect(() => {
    let source: EventSource | null = null;
    const off = hub.subscribe('log', (m) => {
      if (m.type === 'unavailable') {
        setUnavailable(isObject(m.data) && typeof m.data.error === 'string' ? m.data.error : 'unavailable');
        return;
      }
      setUnavailable(null);
      if (m.type === 'log_snapshot') log.replace(m.data);
      else log.push(m.data);
      bump();
    });
    const timer = setTimeout(() => {
      if (hub.state === 'open' || typeof EventSource === 'undefined') return;
      source = new EventSource(paths.logsStream);
      const read = (ev: MessageEvent, snapshot: boolean) => {
        try {
          const data = parseJson(ev.data as string);
          if (snapshot) log.replace(data);
          else log.push(data);
          bump();
        } catch {
          /* skipped */
        }
      };
      source.addEventListener('log_snapshot', (ev) => read(ev as MessageEvent, true));
      source.addEventListener('log', (ev) => read(ev as MessageEvent, false));
    }, 5000);
    return () => {
      off();
      bump.cancel();
      clearTimeout(timer);
      source?.close();
    };
  }, []);

  const older = async () => {
    const before = log.oldestId;
    if (!before) return;
    const r = await api.get(paths.logsHistory, { before, limit: 200 });
    if (!r.ok) return setFailure(r.failure);
    setFailure(null);
    if (isObject(r.data)) {
      const events = Array.isArray(r.data.events) ? [...r.data.events].reverse() : [];
      log.appendOlder(events);
      setHasEarlier(r.data.hasEarlier === true);
      bump();
    }
  };

  return (
    <Section
      title={tr.t('log.title')}
      actions={
        <button type="button" disabled={!hasEarlier} onClick={() => void older()}>
          {tr.t('log.older')}
        </button>
      }
    >
      {unavailable ? <p class="warning" role="status">{tr.t('log.unavailable', { code: unavailable })}</p> : null}
      <ErrorText failure={failure} />
      <ol class="log" aria-live="polite" aria-label={tr.t('log.title')}>
        {log.list.map((e) => (
          <LogRow key={e.id} event={e} locale={tr.intlLocale} timeZone={status.serverTimezone} />
        ))}
      </ol>
    </Section>
  );
}

interface LogRowProps {
  event: LogEvent;
  locale: string;
  timeZone: string;
}

// An event's row never changes once drawn (only the language or the zone
// redraws it), so a new event costs one row, not the whole list.
class LogRow extends Component<LogRowProps> {
  override shouldComponentUpdate(next: LogRowProps): boolean {
    const p = this.props;
    return next.event !== p.event || next.locale !== p.locale || next.timeZone !== p.timeZone;
  }

  override render({ event: { raw }, locale, timeZone }: LogRowProps) {
    return (
      <li class={`log-${String(raw.level ?? 'info')}`}>
        <time>{typeof raw.timestampUtc === 'string' ? formatTime(raw.timestampUtc, locale, timeZone) : ''}</time>
        <span class="log-key">{String(raw.messageKey ?? '')}</span>
        <span class="log-actor">{typeof raw.actor === 'string' ? raw.actor : ''}</span>
        <span class="log-fields">{describeFields(raw)}</span>
      </li>
    );
  }
}

const FIXED = new Set(['id', 'timestampUtc', 'level', 'category', 'messageKey', 'actor']);

function describeFields(event: { [key: string]: Json }): string {
  return Object.entries(event)
    .filter(([k]) => !FIXED.has(k))
    .map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v, (_, x) => (typeof x === 'bigint' ? x.toString() : x))}`)
    .join(' ');
}
