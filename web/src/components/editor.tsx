// The editor of one revisioned settings document: GET, edit, PUT with
// If-Match. A conflict (412) reloads the stored document, keeps what the
// operator typed and marks the members that changed meanwhile; an absent
// family (404) says it is not available on this server.
import { useEffect, useState } from 'preact/hooks';

import { revisionOf, type ApiFailure } from '../core/api';
import { isObject, type Json } from '../core/json';
import { buildRequest, changedKeys, fieldsFor, FormError, formValues, type FormValues } from '../core/settings-form';
import type { RequestField } from '../core/request-docs';
import { useApp } from './context';
import { durationUnit, ErrorText, Notice, Section } from './ui';

type Texts = { has: (k: string) => boolean; t: (k: string) => string };

// A member's label: the page's own text for it, else the shared one, else
// the member's name.
function label(tr: Texts, key: string, page: string) {
  if (tr.has(`field.${page}.${key}`)) return tr.t(`field.${page}.${key}`);
  return tr.has(`field.${key}`) ? tr.t(`field.${key}`) : key;
}

function FieldInput({ field, page, value, onChange, changed }: { field: RequestField; page: string; value: string | boolean; onChange: (v: string | boolean) => void; changed: boolean }) {
  const { tr } = useApp();
  const name = label(tr, field.key, page);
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
            <option value={word}>{word === '' ? '–' : tr.has(`choice.${field.key}.${word}`) ? tr.t(`choice.${field.key}.${word}`) : word}</option>
          ))}
        </select>
      </label>
    );
  }
  if (field.kind === 'bool') {
    return (
      <label class={`${cls} check`}>
        <input type="checkbox" name={field.key} checked={value === true} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
        <span>{name}</span>
      </label>
    );
  }
  if (field.kind === 'lines' || field.kind === 'json' || field.key === 'body') {
    return (
      <label class={cls}>
        <span>{name}{field.kind === 'lines' ? ` (${tr.t('settings.onePerLine')})` : ''}</span>
        <textarea name={field.key} rows={4} value={String(value)} onInput={(e) => onChange((e.currentTarget as HTMLTextAreaElement).value)} />
      </label>
    );
  }
  const input = (e: Event) => onChange((e.currentTarget as HTMLInputElement).value);
  const unit = field.kind === 'int' ? durationUnit(field.key) : null;
  return (
    <label class={cls}>
      <span>{name}{unit ? ` (${tr.t(`unit.${unit}`)})` : ''}{field.secret || field.keptWhenEmpty ? ` (${tr.t('settings.secretHint')})` : ''}</span>
      {field.secret ? (
        <input name={field.key} type="password" autocomplete="new-password" value={String(value)} onInput={input} />
      ) : (
        <input name={field.key} type="text" inputMode={field.kind === 'int' ? 'numeric' : 'text'} autocomplete="off" value={String(value)} onInput={input} />
      )}
    </label>
  );
}

export function SettingsEditor({ path, title, onSaved }: { path: string; title: string; onSaved?: (data: Json) => void }) {
  const { api, tr, authEpoch } = useApp();
  const page = path.slice(path.lastIndexOf('/') + 1);
  const [doc, setDoc] = useState<Json | undefined>(undefined);
  const [revision, setRevision] = useState<Json | string | null>(null);
  const [fields, setFields] = useState<RequestField[]>([]);
  const [values, setValues] = useState<FormValues>({});
  const [failure, setFailure] = useState<ApiFailure | string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [changed, setChanged] = useState<string[]>([]);
  const [missing, setMissing] = useState(false);

  const load = async (keepValues: boolean) => {
    const r = await api.get(path);
    if (!r.ok) {
      if (r.failure.status === 404) setMissing(true);
      else setFailure(r.failure);
      return null;
    }
    const fs = fieldsFor(path, r.data);
    setFields(fs);
    setRevision(revisionOf(r.data, r.etag));
    if (!keepValues) setValues(formValues(fs, r.data));
    setDoc(r.data);
    return { data: r.data, fields: fs };
  };

  useEffect(() => {
    void load(false);
  }, [path]);
  useEffect(() => {
    if (authEpoch > 0 && doc === undefined) void load(false);
  }, [authEpoch]);

  const save = async (e: Event) => {
    e.preventDefault();
    setNotice(null);
    let body: Record<string, Json>;
    try {
      body = buildRequest(fields, values);
    } catch (error) {
      if (error instanceof FormError) return setFailure(tr.t('settings.invalidField', { field: label(tr, error.key, page) }));
      throw error;
    }
    const r = await api.put(path, body, revision);
    if (r.ok) {
      setFailure(null);
      setChanged([]);
      const restart = isObject(r.data) && r.data.restartRequired === true;
      setNotice(restart ? tr.t('settings.restartRequired') : tr.t('settings.saved'));
      if (isObject(r.data) && Object.keys(r.data).length > 0) {
        setDoc(r.data);
        setRevision(revisionOf(r.data, r.etag));
        setValues(formValues(fields, r.data));
      } else {
        await load(false);
      }
      onSaved?.(r.data);
      return;
    }
    if (r.failure.status === 412) {
      const before = doc;
      const fresh = await load(true);
      if (fresh) setChanged(changedKeys(fresh.fields, before ?? null, fresh.data));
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
          <FieldInput field={f} page={page} value={values[f.key] ?? ''} changed={changed.includes(f.key)}
            onChange={(v) => setValues({ ...values, [f.key]: v })} />
        ))}
        {changed.length ? <p class="warning" role="status">{tr.t('settings.changedByOther', { fields: changed.map((k) => label(tr, k, page)).join(', ') })}</p> : null}
        <ErrorText failure={failure} />
        <Notice text={notice} />
        <div class="row">
          <button type="submit" disabled={doc === undefined}>{tr.t('control.save')}</button>
          <button type="button" onClick={() => { setChanged([]); setFailure(null); void load(false); }}>{tr.t('control.reload')}</button>
        </div>
      </form>
    </Section>
  );
}
