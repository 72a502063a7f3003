// The model of a settings editor: form values from a GET document, the
// request document built from them, and the members a conflict changed.
import { isObject, parseInteger, parseJson, stringifyJson, type Json } from './json';
import { requestDocuments, SECRET_KEYS, type RequestField } from './request-docs';

export type FormValues = Record<string, string | boolean>;

// Members of a GET answer that are never sent back.
const READ_ONLY = /^(revision|restartRequired|available.*|.*PayloadSize|payloadLimit|defaultEndpoint|passwordConfigured|has.*|.*Configured)$/;

export function fieldsFor(path: string, document: Json): RequestField[] {
  const known = requestDocuments[path];
  // A member the server may leave out is sent only when its answer holds
  // it: a default the page does not show is not overwritten.
  if (known) return known.filter((f) => f.presence === 'Required' || f.secret || !isObject(document) || (f.from ?? f.key) in document);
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
    const v = doc[f.from ?? f.key];
    if (f.secret) out[f.key] = '';
    else if (f.kind === 'bool') out[f.key] = v === true;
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

// The request document: every member the server reads, from the form.
// A secret left empty is not sent (or sent empty where it is required,
// which keeps the stored one); an empty optional number is null.
export function buildRequest(fields: readonly RequestField[], values: FormValues): Record<string, Json> {
  const out: Record<string, Json> = {};
  for (const f of fields) {
    const v = values[f.key];
    const optional = f.presence !== 'Required';
    if (f.secret) {
      if (typeof v === 'string' && v !== '') out[f.key] = v;
      else if (!optional) out[f.key] = '';
      continue;
    }
    if (f.kind === 'bool') {
      out[f.key] = v === true;
      continue;
    }
    const text = typeof v === 'string' ? v : '';
    if (f.kind === 'int') {
      if (text.trim() === '') {
        if (optional) out[f.key] = null;
        else throw new FormError(f.key);
        continue;
      }
      const n = parseInteger(text);
      if (n === null) throw new FormError(f.key);
      out[f.key] = n;
    } else if (f.kind === 'lines') {
      out[f.key] = text.split('\n').map((s) => s.trim()).filter((s) => s !== '');
    } else if (f.kind === 'json') {
      if (text.trim() === '') {
        if (optional) continue;
        throw new FormError(f.key);
      }
      try {
        out[f.key] = parseJson(text);
      } catch {
        throw new FormError(f.key);
      }
    } else if (text === '' && f.presence === 'DefaultedOrNull') {
      out[f.key] = null;
    } else {
      out[f.key] = text;
    }
  }
  return out;
}

// After a conflict: the members whose stored value differs from the one the
// form was loaded with.
export function changedKeys(fields: readonly RequestField[], before: Json, after: Json): string[] {
  const a = formValues(fields, before);
  const b = formValues(fields, after);
  return fields.filter((f) => !f.secret && a[f.key] !== b[f.key]).map((f) => f.key);
}
