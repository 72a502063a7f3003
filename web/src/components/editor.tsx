// The editor of one revisioned settings document: GET, edit, PUT with
// If-Match. A conflict (412) reloads the stored document, keeps what the
// operator typed and marks the members that changed meanwhile; an absent
// family (404) says it is not available on this server.
import { useEffect, useMemo, useState } from 'preact/hooks';

import type { ApiFailure } from '../core/api';
import { isObject, parseInteger, type Json } from '../core/json';
import { formatTime } from '../core/status';
import { buildRequest, changedKeys, fieldsFor, FormError, formValues, readRowCells, type FormValues, type RowCells } from '../core/settings-form';
import type { RequestField, RowColumn } from '../core/request-docs';
import { useApp } from './context';
import { useResource } from './resource';
import { durationUnit, ErrorText, Notice, readableDuration, Section } from './ui';

type Texts = { has: (k: string) => boolean; t: (k: string, p?: Record<string, string | number>) => string };

// A member's label: the page's own text for it, else the shared one, else
// the member's name.
function label(tr: Texts, key: string, page: string) {
  if (tr.has(`settings.${page}.${key}`)) return tr.t(`settings.${page}.${key}`);
  return tr.has(`field.${key}`) ? tr.t(`field.${key}`) : key;
}

function Help({ tr, page, fieldKey }: { tr: Texts; page: string; fieldKey: string }) {
  const key = `settings.${page}.${fieldKey}.help`;
  return tr.has(key) ? <small class="help">{tr.t(key)}</small> : null;
}

// A choice's words by the member's last name part (`shareSize.unit` -> unit).
function wordLabel(tr: Texts, key: string, word: string) {
  const k = `choice.${key.slice(key.lastIndexOf('.') + 1)}.${word}`;
  return word === '' ? tr.t('settings.choice.unchanged') : tr.has(k) ? tr.t(k) : word;
}

// A list of texts: one input per entry with its remove button, and an
// entry field that adds. Used by the settings editor and the pages that
// send a list of names.
export function TextList({ name, label: title, entries, onChange }: { name: string; label: string; entries: readonly string[]; onChange: (list: string[]) => void }) {
  const { tr } = useApp();
  const [entry, setEntry] = useState('');
  const add = () => {
    const text = entry.trim();
    if (text === '') return;
    onChange([...entries, text]);
    setEntry('');
  };
  return (
    <div class="rows-editor" role="group" aria-label={title}>
      <ul>
        {entries.map((e, i) => (
          <li>
            <input name={`${name}.${i}`} type="text" autocomplete="off" value={e} aria-label={title}
              onInput={(x) => onChange(entries.map((old, j) => (j === i ? (x.currentTarget as HTMLInputElement).value.replace(/\n/g, ' ') : old)))} />
            <button type="button" onClick={() => onChange(entries.filter((_, j) => j !== i))}>{tr.t('settings.row.remove')}</button>
          </li>
        ))}
      </ul>
      <div class="row">
        <input name={`${name}.new`} type="text" autocomplete="off" value={entry} aria-label={tr.t('settings.row.new')}
          onInput={(x) => setEntry((x.currentTarget as HTMLInputElement).value)}
          onKeyDown={(x) => { if (x.key === 'Enter') { x.preventDefault(); add(); } }} />
        <button type="button" onClick={add}>{tr.t('control.add')}</button>
      </div>
    </div>
  );
}

// A `lines` member: the form keeps the list one entry per line.
function LinesEditor({ field, page, value, onChange }: { field: RequestField; page: string; value: string; onChange: (v: string) => void }) {
  const { tr } = useApp();
  return <TextList name={field.key} label={label(tr, field.key, page)} entries={value === '' ? [] : value.split('\n')} onChange={(list) => onChange(list.join('\n'))} />;
}

// A list chosen from offered words: one switch per word. A stored word the
// answer no longer offers stays listed, so saving as shown keeps it.
function WordSetEditor({ field, value, offered, onChange }: { field: RequestField; value: string; offered: readonly string[]; onChange: (v: string) => void }) {
  const { tr } = useApp();
  const chosen = value === '' ? [] : value.split('\n');
  const words = [...offered, ...chosen.filter((w) => !offered.includes(w))];
  const text = (w: string) => (tr.has(`${field.wordTexts}.${w}`) ? tr.t(`${field.wordTexts}.${w}`) : w);
  return (
    <div class="word-set">
      {words.map((w) => (
        <label class="check">
          <input type="checkbox" name={`${field.key}.${w}`} checked={chosen.includes(w)}
            onChange={(e) => onChange(((e.currentTarget as HTMLInputElement).checked ? [...chosen.filter((x) => x !== w), w] : chosen.filter((x) => x !== w)).join('\n'))} />
          {text(w)}
        </label>
      ))}
    </div>
  );
}

// A list of a fixed length: one named input per entry.
function SlotsEditor({ field, page, value, onChange }: { field: RequestField; page: string; value: string; onChange: (v: string) => void }) {
  const { tr } = useApp();
  const slots = field.slots ?? [];
  const entries = value.split('\n');
  return (
    <div class="rows-editor" role="group" aria-label={label(tr, field.key, page)}>
      {slots.map((slot, i) => (
        <label class="field">
          <span>{tr.t(`settings.${page}.${field.key}.${slot}`)}</span>
          <input name={`${field.key}.${i}`} type="text" autocomplete="off" value={entries[i] ?? ''}
            onInput={(x) => onChange(slots.map((_, j) => (j === i ? (x.currentTarget as HTMLInputElement).value.replace(/\n/g, ' ') : entries[j] ?? '')).join('\n'))} />
        </label>
      ))}
    </div>
  );
}

function CellInput({ field, page, column, index, cells, set }: { field: RequestField; page: string; column: RowColumn; index: number; cells: RowCells; set: (v: string | boolean | string[]) => void }) {
  const { tr } = useApp();
  const name = `${field.key}.${index}${column.key ? `.${column.key}` : ''}`;
  const heading = column.key ? tr.t(`settings.${page}.${field.key}.${column.key}`) : label(tr, field.key, page);
  const v = cells[column.key];
  if (column.kind === 'bool') return <input type="checkbox" name={name} aria-label={heading} checked={v === true} onChange={(e) => set((e.currentTarget as HTMLInputElement).checked)} />;
  if (column.kind === 'word') {
    const current = typeof v === 'string' ? v : '';
    const words = [...(column.words ?? [])];
    if (!words.includes(current)) words.unshift(current);
    return (
      <select name={name} aria-label={heading} value={current} onChange={(e) => set((e.currentTarget as HTMLSelectElement).value)}>
        {words.map((w) => <option value={w}>{wordLabel(tr, column.key, w)}</option>)}
      </select>
    );
  }
  if (column.kind === 'words') {
    const chosen = Array.isArray(v) ? v : [];
    return (
      <span role="group" aria-label={heading}>
        {(column.words ?? []).map((w) => (
          <label class="check">
            <input type="checkbox" name={`${name}.${w}`} checked={chosen.includes(w)}
              onChange={(e) => set((e.currentTarget as HTMLInputElement).checked ? [...chosen.filter((x) => x !== w), w] : chosen.filter((x) => x !== w))} />
            {wordLabel(tr, column.key, w)}
          </label>
        ))}
      </span>
    );
  }
  return <input name={name} type="text" aria-label={heading} inputMode={column.kind === 'int' ? 'numeric' : 'text'} autocomplete="off" value={typeof v === 'string' ? v : ''}
    onInput={(e) => set((e.currentTarget as HTMLInputElement).value)} />;
}

// A list of documents: one row per entry, a cell per member, with add and
// remove. The form keeps the rows as the JSON text of their cells.
function RowsEditor({ field, page, value, onChange }: { field: RequestField; page: string; value: string; onChange: (v: string) => void }) {
  const { tr } = useApp();
  const columns = field.columns ?? [];
  const list = readRowCells(value);
  const put = (next: RowCells[]) => onChange(JSON.stringify(next));
  const blank = (): RowCells => Object.fromEntries(columns.map((c) => [c.key, c.kind === 'bool' ? true : c.kind === 'words' ? [] : c.kind === 'word' ? (c.words?.[0] ?? '') : '']));
  return (
    <div class="rows-editor">
      <table aria-label={label(tr, field.key, page)}>
        {columns.some((c) => c.key !== '') ? (
          <thead><tr>{columns.map((c) => <th>{tr.t(`settings.${page}.${field.key}.${c.key}`)}</th>)}<th /></tr></thead>
        ) : null}
        <tbody>
          {list.map((cells, i) => (
            <tr>
              {columns.map((c) => (
                <td><CellInput field={field} page={page} column={c} index={i} cells={cells} set={(v) => put(list.map((r, j) => (j === i ? { ...r, [c.key]: v } : r)))} /></td>
              ))}
              <td><button type="button" onClick={() => put(list.filter((_, j) => j !== i))}>{tr.t('settings.row.remove')}</button></td>
            </tr>
          ))}
        </tbody>
      </table>
      <button type="button" name={`${field.key}.add`} onClick={() => put([...list, blank()])}>{tr.t('settings.row.add')}</button>
    </div>
  );
}

// The diagnostic log span that is running now, and until when.
function DiagnosticSpanNow({ document }: { document: Json | undefined }) {
  const { tr, status } = useApp();
  if (!isObject(document)) return null;
  const span = document.diagnosticLogActiveSpan;
  const until = document.diagnosticLogExpiresAt;
  if (typeof span !== 'string' || typeof until !== 'number') return <small class="help">{tr.t('settings.log-output.diagnosticLogSpan.idle')}</small>;
  const word = tr.has(`choice.diagnosticLogSpan.${span}`) ? tr.t(`choice.diagnosticLogSpan.${span}`) : span;
  const time = formatTime(new Date(until * 1000).toISOString(), tr.intlLocale, status.serverTimezone);
  return <small class="help" data-testid="diagnostic-span-now">{tr.t('settings.log-output.diagnosticLogSpan.active', { span: word, time })}</small>;
}

function FieldInput({ field, page, value, onChange, changed, document }: { field: RequestField; page: string; value: string | boolean; onChange: (v: string | boolean) => void; changed: boolean; document: Json | undefined }) {
  const { tr } = useApp();
  if (field.hidden) return null;
  const name = label(tr, field.key, page);
  const help = <Help tr={tr} page={page} fieldKey={field.key} />;
  const cls = changed ? 'field changed' : 'field';
  if (field.kind === 'word') {
    // A stored word the list does not know stays a choice, so saving the
    // page as shown never changes it.
    const current = String(value);
    const words = [...(field.words ?? [])];
    if (!words.includes(current)) words.unshift(current);
    return (
      <label class={cls}>
        <span>{name}</span>
        <select name={field.key} value={current} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
          {words.map((word) => (
            <option value={word}>{wordLabel(tr, field.key, word)}</option>
          ))}
        </select>
        {field.key === 'diagnosticLogSpan' ? <DiagnosticSpanNow document={document} /> : null}
        {help}
      </label>
    );
  }
  if (field.kind === 'bool') {
    return (
      <label class={`${cls} check`}>
        <input type="checkbox" name={field.key} checked={value === true} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
        <span>{name}</span>
        {help}
      </label>
    );
  }
  if (field.kind === 'rows' || field.kind === 'lines') {
    const offered = field.wordsFrom && isObject(document) && Array.isArray(document[field.wordsFrom])
      ? (document[field.wordsFrom] as Json[]).filter((w): w is string => typeof w === 'string') : null;
    const Editor = field.kind === 'rows' ? RowsEditor : field.slots ? SlotsEditor : LinesEditor;
    return (
      <fieldset class={cls}>
        <legend>{name}</legend>
        {help}
        {offered ? <WordSetEditor field={field} value={String(value)} offered={offered} onChange={onChange} />
          : <Editor field={field} page={page} value={String(value)} onChange={onChange} />}
      </fieldset>
    );
  }
  if (field.kind === 'json' || field.key === 'body') {
    return (
      <label class={cls}>
        <span>{name}</span>
        <textarea name={field.key} rows={4} value={String(value)} onInput={(e) => onChange((e.currentTarget as HTMLTextAreaElement).value)} />
        {help}
      </label>
    );
  }
  const input = (e: Event) => onChange((e.currentTarget as HTMLInputElement).value);
  const unit = field.kind === 'int' ? durationUnit(field.key) : null;
  const amount = unit && typeof value === 'string' ? parseInteger(value) : null;
  // Spelled out only where it reaches the next larger unit (90 min, not 10 min).
  const next = unit === 'hours' ? 24 : 60;
  const spelled = unit && amount !== null && unit !== 'days' && Number(amount) >= next ? readableDuration(tr, amount, unit) : null;
  return (
    <label class={cls}>
      <span>{name}{unit ? ` (${tr.t(`unit.${unit}`)})` : ''}{field.secret || field.keptWhenEmpty ? ` (${tr.t('settings.secretHint')})` : ''}</span>
      {field.secret ? (
        <input name={field.key} type="password" autocomplete="new-password" value={String(value)} onInput={input} />
      ) : (
        <input name={field.key} type="text" inputMode={field.kind === 'int' ? 'numeric' : 'text'} autocomplete="off" value={String(value)} onInput={input} />
      )}
      {spelled ? <small class="duration" data-testid={`${field.key}-duration`}>{tr.t('settings.durationIs', { duration: spelled })}</small> : null}
      {help}
    </label>
  );
}

// `warn`: what a page says of the values in the form (before a save) and of
// the stored document (after one) when the server takes them but will not do
// all they ask; after a save it replaces "Saved.".
export function SettingsEditor({ path, title, onSaved, warn }: {
  path: string; title: string; onSaved?: (data: Json) => void; warn?: (values: FormValues, doc: Json | undefined) => string | null;
}) {
  const { api, tr, authEpoch } = useApp();
  const page = path.slice(path.lastIndexOf('/') + 1);
  const stored = useResource(() => api.get(path), [path]);
  const doc = stored.data;
  const fields = useMemo<RequestField[]>(() => (doc === undefined ? [] : fieldsFor(path, doc)), [path, doc]);
  // What the operator typed; until then the form shows the stored document.
  const [edits, setEdits] = useState<FormValues | null>(null);
  const values = useMemo(() => edits ?? (doc === undefined ? {} : formValues(fields, doc)), [edits, fields, doc]);
  // A refused save, or a read that failed (an absent family is shown apart).
  const [saveFailure, setFailure] = useState<ApiFailure | string | null>(null);
  const missing = stored.failure?.status === 404;
  const failure = saveFailure ?? (missing ? null : stored.failure);
  const [notice, setNotice] = useState<string | null>(null);
  const [changed, setChanged] = useState<string[]>([]);
  const warning = warn && doc !== undefined ? warn(values, doc) : null;
  // Texts the server stored otherwise than typed (characters it replaces).
  const [adjusted, setAdjusted] = useState<string[]>([]);

  // A read again that replaces what was typed with the stored document.
  const load = async () => {
    const r = await stored.reload();
    if (r?.ok) setEdits(null);
  };
  useEffect(() => {
    if (authEpoch > 0 && doc === undefined) void load();
  }, [authEpoch]);

  const save = async (e: Event) => {
    e.preventDefault();
    setNotice(null);
    setAdjusted([]);
    let body: Record<string, Json>;
    try {
      body = buildRequest(fields, values);
    } catch (error) {
      if (error instanceof FormError) return setFailure(tr.t('settings.invalidField', { field: label(tr, error.key, page) }));
      throw error;
    }
    const r = await api.put(path, body, stored.revision);
    if (r.ok) {
      setFailure(null);
      setChanged([]);
      const restart = isObject(r.data) && r.data.restartRequired === true;
      setAdjusted(isObject(r.data) ? fields.filter((f) => f.kind === 'text' && !f.secret && typeof body[f.key] === 'string'
        && typeof (r.data as Record<string, Json>)[f.key] === 'string' && (r.data as Record<string, Json>)[f.key] !== body[f.key])
        .map((f) => tr.t('settings.storedAs', { field: label(tr, f.key, page), typed: String(body[f.key]), stored: String((r.data as Record<string, Json>)[f.key]) })) : []);
      const refused = warn && isObject(r.data) ? warn(formValues(fieldsFor(path, r.data), r.data), r.data) : null;
      setNotice(restart ? tr.t('settings.restartRequired') : refused ? tr.t('settings.savedWithWarning') : tr.t('settings.saved'));
      if (isObject(r.data) && Object.keys(r.data).length > 0) {
        stored.replace(r.data, r.etag);
        setEdits(null);
      } else {
        await load();
      }
      onSaved?.(r.data);
      return;
    }
    if (r.failure.status === 412) {
      // What was typed stays; the stored document and its revision are read again.
      const before = doc;
      setEdits(values);
      const fresh = await stored.reload();
      if (fresh?.ok) setChanged(changedKeys(fieldsFor(path, fresh.data), before ?? null, fresh.data));
      setFailure(tr.t('settings.conflict'));
      return;
    }
    setFailure(r.failure);
  };

  if (missing) {
    return (
      <Section title={title}>
        <p class="muted">{tr.t('error.notAvailable')}</p>
      </Section>
    );
  }
  return (
    <Section title={title}>
      <form class="settings-form" onSubmit={(e) => void save(e)} aria-label={title}>
        {fields.map((f) => (
          <FieldInput field={f} page={page} document={doc} value={values[f.key] ?? ''} changed={changed.includes(f.key)}
            onChange={(v) => setEdits({ ...values, [f.key]: v })} />
        ))}
        {changed.length ? <p class="warning" role="status">{tr.t('settings.changedByOther', { fields: changed.map((k) => label(tr, k, page)).join(', ') })}</p> : null}
        <ErrorText failure={failure} />
        {warning ? <p class="warning" role="status" data-testid="settings-warning">{warning}</p> : null}
        {adjusted.map((a) => <p class="warning" role="status" data-testid="settings-adjusted">{a}</p>)}
        <Notice text={notice} />
        <div class="row">
          <button type="submit" disabled={doc === undefined}>{tr.t('control.save')}</button>
          <button type="button" onClick={() => { setChanged([]); setFailure(null); void load(); }}>{tr.t('control.reload')}</button>
        </div>
      </form>
    </Section>
  );
}
