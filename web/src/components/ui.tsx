// Shared widgets of the interface: messages, dialogs, fields and the paged
// list. Text from clients, peers and packs is always rendered as text.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

import { describeFailure, type ApiFailure } from '../core/api';
import { isObject, type Json } from '../core/json';
import { decodeListPage, RESTART_CODES } from '../core/paging';
import { formatCount, formatTime } from '../core/status';
import { stateWord } from '../core/words';
import { useApp } from './context';
import { useResource } from './resource';

export function ErrorText({ failure }: { failure: ApiFailure | string | null }) {
  const { tr } = useApp();
  if (!failure) return null;
  const text = typeof failure === 'string' ? failure : describeFailure((k, p) => tr.t(k, p), failure);
  return (
    <p class="error" role="alert">
      {text}
    </p>
  );
}

export function Notice({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p class="notice" role="status">
      {text}
    </p>
  );
}

export function Section({ title, children, actions }: { title: string; children: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <section class="panel">
      <header class="panel-head">
        <h2>{title}</h2>
        {actions ? <div class="panel-actions">{actions}</div> : null}
      </header>
      {children}
    </section>
  );
}

// A modal dialog: focus moves into it, Escape closes it. The focus moves as
// the dialog is drawn and goes back as it closes, in a layout effect: a
// plain effect runs only after the next paint, which a loaded machine can
// hold back, and would then take the focus from a field the operator has
// already gone to, so that what is typed next lands in the first field.
export function Dialog({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>('input, select, textarea, button');
    first?.focus();
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      }
    };
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('keydown', key);
      before?.focus?.();
    };
  }, []);
  return (
    <div class="dialog-backdrop">
      <div class="dialog" role="dialog" aria-modal="true" aria-label={title} ref={ref}>
        <h3>{title}</h3>
        {children}
      </div>
    </div>
  );
}

export function Confirm({ title, text, onYes, onNo }: { title: string; text: string; onYes: () => void; onNo: () => void }) {
  const { tr } = useApp();
  return (
    <Dialog title={title} onClose={onNo}>
      <p>{text}</p>
      <div class="row">
        <button type="button" class="danger" onClick={onYes}>
          {tr.t('control.confirm')}
        </button>
        <button type="button" onClick={onNo}>
          {tr.t('control.cancel')}
        </button>
      </div>
    </Dialog>
  );
}

export function TextField(props: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  type?: 'text' | 'password' | 'email';
  name?: string;
  autocomplete?: string;
  required?: boolean;
}) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        {...({ type: props.type ?? 'text' } as { type: 'text' })}
        name={props.name}
        value={props.value}
        autocomplete={props.autocomplete}
        required={props.required}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

export function useCell(v: Json | undefined): string {
  const { tr, status } = useApp();
  return cellText(v, tr.intlLocale, status.serverTimezone);
}

// `plain`: a number that names something (a port, a revision) is written
// as it is, never grouped: port 41666, not 41,666.
export function cellText(v: Json | undefined, locale: string, timeZone: string, plain = false): string {
  if (v === null || v === undefined) return '–';
  if (typeof v === 'boolean') return v ? '✓' : '–';
  if (typeof v === 'number' || typeof v === 'bigint') return plain ? String(v) : formatCount(v, locale);
  if (typeof v === 'string') return /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(v) ? formatTime(v, locale, timeZone) : v;
  if (Array.isArray(v)) return v.map((x) => cellText(x, locale, timeZone, plain)).join(', ');
  return JSON.stringify(v);
}

// Members whose numbers are names, not amounts.
export function plainNumberKey(key: string): boolean {
  return /port|revision/i.test(key);
}

export type DurationUnit = 'seconds' | 'minutes' | 'hours' | 'days';

// The unit of a member that holds a duration, read off its name
// ("loginTimeoutSeconds", "graceSecs", "chatFloodMuteMinutes", ...).
export function durationUnit(key: string): DurationUnit | null {
  if (/(?:Secs|Seconds)$/.test(key)) return 'seconds';
  if (/Minutes$/.test(key)) return 'minutes';
  if (/Hours$/.test(key)) return 'hours';
  if (/Days$/.test(key)) return 'days';
  return null;
}

const SECONDS: Record<DurationUnit, number> = { seconds: 1, minutes: 60, hours: 3600, days: 86400 };

// A number of seconds or minutes read out in days, hours and minutes, so
// that a long duration says what it is before it is saved.
export function readableDuration(tr: { t: (k: string, p?: Record<string, string | number>) => string }, amount: number | bigint, unit: DurationUnit): string | null {
  let rest = Number(amount) * SECONDS[unit];
  if (!Number.isFinite(rest) || rest < 60 || !Number.isSafeInteger(rest)) return null;
  const parts: string[] = [];
  for (const u of ['days', 'hours', 'minutes', 'seconds'] as const) {
    const n = Math.floor(rest / SECONDS[u]);
    rest -= n * SECONDS[u];
    if (n > 0) parts.push(tr.t(`settings.duration.${u}`, { count: n }));
  }
  return parts.join(' ');
}

export type ListRow = { [key: string]: Json };

export interface Column<T extends ListRow> {
  key: keyof T & string;
  label: string;
  value?: (row: T) => Json | undefined;
}

// One page of a server list with selection, page size, filter, refresh at
// the policy's interval and paging by cursor. `decode` reads each row of the
// page into the list's own row type; a row it cannot read is left out and
// counted under the table.
export function PagedList<T extends ListRow>(props: {
  path: string;
  decode: (row: Json) => T | null;
  columns: Column<T>[];
  filterable?: boolean;
  sortKeys?: string[];
  selectable?: boolean;
  rowKey: (row: T) => string;
  // What the row's checkbox is named after (its key unless given).
  rowName?: (row: T) => string;
  actions?: (selected: T[], reload: () => void) => ComponentChildren;
  rowActions?: (row: T, reload: () => void) => ComponentChildren;
  label: string;
  // What an empty list says when no filter is applied (how to fill it);
  // "Nothing to show." otherwise.
  empty?: string;
}) {
  const { api, tr, status, authEpoch, loginNeeded } = useApp();
  const policy = status.listPolicy;
  const [limit, setLimit] = useState(policy.defaultPageSize);
  const [filter, setFilter] = useState('');
  const [appliedFilter, setAppliedFilter] = useState('');
  const [sort, setSort] = useState('');
  const [descending, setDescending] = useState(false);
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const [notice, setNotice] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const cursor = cursors[cursors.length - 1] ?? null;

  const list = useResource(() => {
    const query: Record<string, string | number | null> = { limit, cursor };
    if (props.filterable && appliedFilter.trim()) query.filter = appliedFilter.trim();
    if (sort) {
      query.sort = sort;
      query.direction = descending ? 'desc' : 'asc';
    }
    return api.get(props.path, query);
  }, [props.path, limit, cursor, appliedFilter, sort, descending, authEpoch]);
  const page = useMemo(() => (list.data === undefined ? null : decodeListPage(list.data)), [list.data]);
  const reload = list.reload;
  // A cursor the server no longer knows (it restarted) starts the list again
  // from its first page; that refusal is a notice, not an error.
  const restarted = list.failure?.code !== undefined && RESTART_CODES.has(list.failure.code);
  const failure = restarted ? null : list.failure;
  useEffect(() => {
    if (!restarted) return;
    setCursors([null]);
    setNotice(tr.t('table.restarted'));
  }, [list.failure]);

  useEffect(() => {
    if (loginNeeded) return undefined;
    const seconds = policy.refreshIntervalsSeconds[0] ?? 5;
    const id = setInterval(() => void list.reload(), seconds * 1000);
    return () => clearInterval(id);
  }, [policy, loginNeeded]);

  const decoded = (page?.rows ?? []).map(props.decode);
  const rows = decoded.filter((r): r is T => r !== null);
  const unreadable = decoded.length - rows.length;
  const chosen = rows.filter((r) => selected.has(props.rowKey(r)));
  const toggle = (key: string) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(key)) n.delete(key);
      else n.add(key);
      return n;
    });

  return (
    <div class="list">
      <div class="toolbar">
        {props.filterable ? (
          <form
            class="row"
            onSubmit={(e) => {
              e.preventDefault();
              setCursors([null]);
              setAppliedFilter(filter);
            }}
          >
            <TextField label={tr.t('table.filter')} value={filter} onInput={setFilter} name="filter" />
            <button type="submit">{tr.t('table.apply')}</button>
          </form>
        ) : null}
        {props.sortKeys?.length ? (
          <label class="field">
            <span>{tr.t('table.sort')}</span>
            <select
              value={sort}
              onChange={(e) => {
                setCursors([null]);
                setSort((e.currentTarget as HTMLSelectElement).value);
              }}
            >
              <option value="">–</option>
              {props.sortKeys.map((k) => (
                <option value={k}>{tr.t(`table.sortKey.${k}`)}</option>
              ))}
            </select>
          </label>
        ) : null}
        {sort ? (
          <button type="button" onClick={() => { setCursors([null]); setDescending(!descending); }}>
            {descending ? '↓' : '↑'}
          </button>
        ) : null}
        <label class="field">
          <span>{tr.t('table.pageSize')}</span>
          <select
            value={String(limit)}
            onChange={(e) => {
              setCursors([null]);
              setLimit(Number((e.currentTarget as HTMLSelectElement).value));
            }}
          >
            {policy.allowedPageSizes.map((n) => (
              <option value={String(n)}>{n}</option>
            ))}
          </select>
        </label>
        <button type="button" onClick={reload}>
          {tr.t('control.refresh')}
        </button>
        {props.actions ? props.actions(chosen, reload) : null}
      </div>
      <ErrorText failure={failure} />
      {unreadable > 0 ? <ErrorText failure={tr.t('table.unreadable', { count: unreadable })} /> : null}
      <Notice text={notice} />
      <p class="muted">
        {tr.t('table.total', { count: formatCount(page?.totalCount ?? 0, tr.intlLocale) })}
      </p>
      <table aria-label={props.label}>
        <thead>
          <tr>
            {props.selectable ? <th /> : null}
            {props.columns.map((c) => (
              <th scope="col">{c.label}</th>
            ))}
            {props.rowActions ? <th /> : null}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr>
              <td colSpan={props.columns.length + 2} class="muted">
                {props.empty && page && !appliedFilter.trim() && cursors.length === 1 ? props.empty : tr.t('empty.list')}
              </td>
            </tr>
          ) : (
            rows.map((row) => {
              const key = props.rowKey(row);
              return (
                <tr key={key}>
                  {props.selectable ? (
                    <td>
                      <input
                        type="checkbox"
                        aria-label={tr.t('table.select', { name: props.rowName ? props.rowName(row) : key })}
                        checked={selected.has(key)}
                        onChange={() => toggle(key)}
                      />
                    </td>
                  ) : null}
                  {props.columns.map((c) => (
                    <Cell v={c.value ? c.value(row) : row[c.key]} plain={plainNumberKey(c.key)} member={c.key} />
                  ))}
                  {props.rowActions ? <td class="row-actions">{props.rowActions(row, reload)}</td> : null}
                </tr>
              );
            })
          )}
        </tbody>
      </table>
      <div class="row">
        <button type="button" disabled={cursors.length <= 1} onClick={() => setCursors(cursors.slice(0, -1))}>
          {tr.t('table.previous')}
        </button>
        <button
          type="button"
          disabled={!page?.nextCursor}
          onClick={() => page?.nextCursor && setCursors([...cursors, page.nextCursor])}
        >
          {tr.t('table.next')}
        </button>
      </div>
    </div>
  );
}

// A column of states or end reasons shows them as words.
const WORD_COLUMNS = new Set(['state', 'lastError']);

function Cell({ v, plain, member }: { v: Json | undefined; plain: boolean; member: string }) {
  const { tr, status } = useApp();
  const word = WORD_COLUMNS.has(member) ? stateWord(tr, v) : null;
  return <td>{word ?? cellText(v, tr.intlLocale, status.serverTimezone, plain)}</td>;
}

export function str(v: Json | undefined): string {
  return typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v);
}

export function obj(v: Json | undefined): { [key: string]: Json } {
  return isObject(v) ? v : {};
}

export function levelOptions(tr: { t: (k: string) => string }) {
  return [0, 1, 2, 3, 4].map((n) => ({ value: n, label: tr.t(`level.${n}`) }));
}
