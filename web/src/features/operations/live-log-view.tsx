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
import { useApp, type AppContext } from '../../components/context';
import { useResource } from '../../components/resource';
import { cellText, ErrorText, Section } from '../../components/ui';
import { stateWord } from '../../core/words';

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

  override render({ event: { raw } }: LogRowProps) {
    return <LogRowBody raw={raw} />;
  }
}

function LogRowBody({ raw }: { raw: { [key: string]: Json } }) {
  const { tr, status } = useApp();
  const kind = String(raw.messageKey ?? '');
  return (
    <li class={`log-${String(raw.level ?? 'info')}`} data-kind={kind}>
      <time>{typeof raw.timestampUtc === 'string' ? formatTime(raw.timestampUtc, tr.intlLocale, status.serverTimezone) : ''}</time>
      <span class="log-key">{eventSentence(tr, kind)}</span>
      <span class="log-actor">{typeof raw.actor === 'string' ? raw.actor : ''}</span>
      <span class="log-fields">
        {logFields(raw).map(([name, value]) => (
          <span class="log-field"><span class="muted">{fieldLabel(tr, name)}</span> {fieldValue(tr, name, value, status.serverTimezone)}</span>
        ))}
      </span>
    </li>
  );
}

type Tr = AppContext['tr'];

// The sentence of an event kind; a kind this version does not know is
// named as the server wrote it.
export function eventSentence(tr: Tr, kind: string): string {
  const key = `log.event.${kind}`;
  return tr.has(key) ? tr.t(key) : tr.t('log.event.other', { kind });
}

const FIXED = new Set(['id', 'timestampUtc', 'level', 'category', 'messageKey', 'actor']);

// The event's own members in the order they came, a nested record (an
// administrator action's `display`, a report's details) opened into its
// members.
export function logFields(event: { [key: string]: Json }): [string, Json][] {
  const out: [string, Json][] = [];
  for (const [k, v] of Object.entries(event)) {
    if (FIXED.has(k)) continue;
    if (isObject(v)) {
      out.push(...logFields(v));
    } else if (Array.isArray(v) && v.length > 0 && v.every((x) => isObject(x) && typeof x.field === 'string' && 'value' in x)) {
      // The details of an administrator action: each a field word and its value.
      for (const x of v as { field: string; value: Json }[]) out.push([x.field, x.value]);
    } else if (v !== null && v !== '' && !(Array.isArray(v) && v.length === 0)) {
      out.push([k, v]);
    }
  }
  return out;
}

function fieldLabel(tr: Tr, name: string): string {
  const key = `log.field.${name}`;
  if (tr.has(key)) return tr.t(key);
  // A member this version has no label for: its name in words.
  return name.replace(/_/g, ' ').replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
}

function fieldValue(tr: Tr, name: string, v: Json, timeZone: string): string {
  if (name === 'mode' && typeof v === 'string' && tr.has(`noticeMode.${v}`)) return tr.t(`noticeMode.${v}`);
  if (name === 'action' && typeof v === 'string' && tr.has(`log.action.${v}`)) return tr.t(`log.action.${v}`);
  if (name === 'route' && typeof v === 'string' && tr.has(`log.route.${v}`)) return tr.t(`log.route.${v}`);
  if (name === 'kind' && typeof v === 'string' && tr.has(`log.kind.${v}`)) return tr.t(`log.kind.${v}`);
  if (name === 'sourceKind' && typeof v === 'string' && tr.has(`log.sourceKind.${v}`)) return tr.t(`log.sourceKind.${v}`);
  const word = stateWord(tr, v);
  if (word !== null && name !== 'username' && name !== 'nick' && name !== 'target' && name !== 'query') return word;
  if (Array.isArray(v)) return v.map((x) => fieldValue(tr, name, x, timeZone)).join(', ');
  if (isObject(v)) return logFields({ v }).map(([k, x]) => `${fieldLabel(tr, k)} ${fieldValue(tr, k, x, timeZone)}`).join(', ');
  return cellText(v, tr.intlLocale, timeZone, /port|revision|Id$/i.test(name));
}
