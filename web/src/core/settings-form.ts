// The model of a settings editor: form values from a GET document, the
// request document built from them, and the members a conflict changed.
import { isObject, parseInteger, parseJson, stringifyJson, type Json } from './json';
import { requestDocuments, SECRET_KEYS, type RequestField, type RowColumn } from './request-docs';

export type FormValues = Record<string, string | boolean>;

// A member by its dotted key: `a.b` is member b of the object under a.
function memberOf(doc: { [key: string]: Json }, key: string): Json | undefined {
  let at: Json | undefined = doc;
  for (const part of key.split('.')) {
    if (!isObject(at)) return undefined;
    at = at[part];
  }
  return at;
}
function hasMember(doc: { [key: string]: Json }, key: string): boolean {
  const dot = key.lastIndexOf('.');
  const parent = dot < 0 ? doc : memberOf(doc, key.slice(0, dot));
  return isObject(parent) && key.slice(dot + 1) in parent;
}
function setMember(out: { [key: string]: Json }, key: string, value: Json) {
  const parts = key.split('.');
  let at = out;
  for (const part of parts.slice(0, -1)) {
    const next = at[part];
    if (!isObject(next)) at[part] = {};
    at = at[part] as { [key: string]: Json };
  }
  at[parts[parts.length - 1]!] = value;
}

// A row editor's cells: text for text and number columns, a truth for a
// switch, a list of words for a set. The form keeps a list field's rows as
// the JSON text of these cells.
export type RowCells = Record<string, string | boolean | string[]>;

function cellOf(column: RowColumn, v: Json | undefined): string | boolean | string[] {
  if (column.kind === 'bool') return v === true;
  if (column.kind === 'words') return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  return v === null || v === undefined ? '' : typeof v === 'string' ? v : stringifyJson(v);
}

export function rowCells(field: RequestField, v: Json | undefined): RowCells[] {
  const columns = field.columns ?? [];
  if (!Array.isArray(v)) return [];
  return v.map((element) => Object.fromEntries(columns.map((c) => [c.key, cellOf(c, c.key === '' ? element : isObject(element) ? element[c.key] : undefined)])));
}

export function readRowCells(value: string | boolean | undefined): RowCells[] {
  if (typeof value !== 'string' || value === '') return [];
  try {
    const parsed = JSON.parse(value) as unknown;
    return Array.isArray(parsed) ? (parsed as RowCells[]) : [];
  } catch {
    return [];
  }
}

// The request's list from the rows; a number that does not read fails the field.
function rowsRequest(field: RequestField, value: string | boolean | undefined): Json[] {
  const columns = field.columns ?? [];
  const cell = (c: RowColumn, row: RowCells): Json => {
    const v = row[c.key];
    if (c.kind === 'bool') return v === true;
    if (c.kind === 'words') return Array.isArray(v) ? v : [];
    const text = typeof v === 'string' ? v : '';
    if (c.kind !== 'int') return text;
    const n = parseInteger(text);
    if (n === null) throw new FormError(field.key);
    return n;
  };
  return readRowCells(value).map((row) => {
    if (columns.length === 1 && columns[0]!.key === '') return cell(columns[0]!, row);
    const out: { [key: string]: Json } = {};
    for (const c of columns) out[c.key] = cell(c, row);
    return out;
  });
}

// Members of a GET answer that are never sent back.
const READ_ONLY = /^(revision|restartRequired|available.*|.*PayloadSize|payloadLimit|defaultEndpoint|passwordConfigured|has.*|.*Configured)$/;

export function fieldsFor(path: string, document: Json): RequestField[] {
  const known = requestDocuments[path];
  // A member the server may leave out is sent only when its answer holds
  // it: a default the page does not show is not overwritten.
  if (known) return known.filter((f) => f.presence === 'Required' || f.secret || f.unset || !isObject(document) || hasMember(document, f.from ?? f.key));
  if (!isObject(document)) return [];
  return Object.entries(document)
    .filter(([k]) => !READ_ONLY.test(k))
    .map(([k, v]) => ({
      key: k,
      kind: typeof v === 'boolean' ? 'bool' : typeof v === 'number' || typeof v === 'bigint' ? 'int' : typeof v === 'string' ? 'text' : Array.isArray(v) && v.every((x) => typeof x === 'string') ? 'lines' : 'json',
      presence: 'Required',
      secret: SECRET_KEYS.has(k),
    }));
}

export function formValues(fields: readonly RequestField[], document: Json): FormValues {
  const doc = isObject(document) ? document : {};
  const out: FormValues = {};
  for (const f of fields) {
    const v = memberOf(doc, f.from ?? f.key);
    if (f.secret || f.unset) out[f.key] = '';
    else if (f.kind === 'bool') out[f.key] = v === true;
    else if (f.kind === 'rows') out[f.key] = JSON.stringify(rowCells(f, v));
    else if (f.kind === 'lines') out[f.key] = Array.isArray(v) ? v.map((x) => String(x)).join('\n') : '';
    else if (f.kind === 'json') out[f.key] = v === undefined ? '' : stringifyJson(v);
    else out[f.key] = v === null || v === undefined ? '' : typeof v === 'string' ? v : String(v);
  }
  return out;
}

export class FormError extends Error {
  constructor(readonly key: string) {
    super(key);
  }
}

// A member left out of the request; the members are placed first, in the
// fields' order, so that a nested object keeps its members' order.
const NOT_SENT = Symbol('not sent') as unknown as Json;
function dropNotSent(v: Json): Json {
  if (!isObject(v)) return v;
  const out: { [key: string]: Json } = {};
  for (const [k, x] of Object.entries(v)) if (x !== NOT_SENT) out[k] = dropNotSent(x);
  return out;
}

// The request document: every member the server reads, from the form.
// A secret left empty is not sent (or sent empty where it is required,
// which keeps the stored one); an empty optional number is null.
export function buildRequest(fields: readonly RequestField[], values: FormValues): Record<string, Json> {
  const out: Record<string, Json> = {};
  for (const f of fields) setMember(out, f.key, NOT_SENT);
  for (const f of fields) {
    const v = values[f.key];
    const optional = f.presence !== 'Required';
    if (f.secret) {
      if (typeof v === 'string' && v !== '') setMember(out, f.key, v);
      else if (!optional) setMember(out, f.key, '');
      continue;
    }
    if (f.kind === 'rows') {
      setMember(out, f.key, rowsRequest(f, v));
      continue;
    }
    if (f.kind === 'bool') {
      setMember(out, f.key, v === true);
      continue;
    }
    const text = typeof v === 'string' ? v : '';
    if (f.kind === 'int') {
      if (text.trim() === '') {
        if (optional) setMember(out, f.key, null);
        else throw new FormError(f.key);
        continue;
      }
      const n = parseInteger(text);
      if (n === null) throw new FormError(f.key);
      setMember(out, f.key, n);
    } else if (f.kind === 'lines') {
      setMember(out, f.key, text.split('\n').map((s) => s.trim()).filter((s) => s !== ''));
    } else if (f.kind === 'json') {
      if (text.trim() === '') {
        if (optional) continue;
        throw new FormError(f.key);
      }
      try {
        setMember(out, f.key, parseJson(text));
      } catch {
        throw new FormError(f.key);
      }
    } else if (text === '' && f.presence === 'DefaultedOrNull') {
      setMember(out, f.key, null);
    } else {
      setMember(out, f.key, text);
    }
  }
  return dropNotSent(out) as Record<string, Json>;
}

// After a conflict: the members whose stored value differs from the one the
// form was loaded with.
export function changedKeys(fields: readonly RequestField[], before: Json, after: Json): string[] {
  const a = formValues(fields, before);
  const b = formValues(fields, after);
  return fields.filter((f) => !f.secret && !f.hidden && a[f.key] !== b[f.key]).map((f) => f.key);
}
