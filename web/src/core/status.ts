// Decoders of the two documents the interface starts from: the session and
// the server's status (bootstrap) document.
import { isObject, type Json } from './json';
import { decodeListPolicy, type ListPolicy } from './paging';

export interface Session {
  authenticated: boolean;
  bypass: boolean;
  username: string | null;
  csrfToken: string | null;
  passwordRequired: boolean;
}

export function decodeSession(v: Json): Session | null {
  if (!isObject(v) || typeof v.authenticated !== 'boolean') return null;
  return {
    authenticated: v.authenticated,
    bypass: v.bypass === true,
    username: typeof v.username === 'string' ? v.username : null,
    csrfToken: typeof v.csrfToken === 'string' ? v.csrfToken : null,
    passwordRequired: v.passwordRequired === true,
  };
}

export interface StatusRoute {
  id: string;
  path: string;
  labelKey: string;
}

export interface ServerStatus {
  serverHostname: string;
  serverTimezone: string;
  serverVersion: string;
  locale: string;
  locales: string[];
  localeNames: Record<string, string>;
  localeEntries: Record<string, string> | null;
  retentionDays: number;
  // The server's view table; null when the document carries none.
  routes: StatusRoute[] | null;
  listPolicy: ListPolicy;
}

const stringMap = (v: Json | undefined): Record<string, string> | null => {
  if (!isObject(v)) return null;
  const out: Record<string, string> = {};
  for (const [k, s] of Object.entries(v)) if (typeof s === 'string') out[k] = s;
  return out;
};

export function decodeStatus(v: Json): ServerStatus | null {
  if (!isObject(v) || typeof v.locale !== 'string') return null;
  const routes = Array.isArray(v.routes)
    ? v.routes.filter(isObject).flatMap((r) =>
        typeof r.id === 'string' && typeof r.path === 'string' && typeof r.labelKey === 'string'
          ? [{ id: r.id, path: r.path, labelKey: r.labelKey }]
          : [],
      )
    : [];
  return {
    serverHostname: typeof v.serverHostname === 'string' ? v.serverHostname : '',
    serverTimezone: typeof v.serverTimezone === 'string' ? v.serverTimezone : 'UTC',
    serverVersion: typeof v.serverVersion === 'string' ? v.serverVersion : '',
    locale: v.locale,
    locales: Array.isArray(v.locales) ? v.locales.filter((l): l is string => typeof l === 'string') : ['ja', 'en'],
    localeNames: stringMap(v.localeNames) ?? {},
    localeEntries: stringMap(v.localeEntries),
    retentionDays: typeof v.retentionDays === 'number' ? v.retentionDays : 90,
    routes: routes.length ? routes : null,
    listPolicy: decodeListPolicy(v.listPolicy),
  };
}

// Times are shown in the server's time zone; a zone the browser does not
// know falls back to UTC.
// Building a DateTimeFormat costs far more than formatting with one, and a
// table or the live log formats a time per row: one per locale and zone.
const timeFormats = new Map<string, Intl.DateTimeFormat>();

function timeFormat(locale: string, timeZone: string): Intl.DateTimeFormat {
  const key = `${locale}\u0000${timeZone}`;
  let format = timeFormats.get(key);
  if (!format) {
    try {
      format = new Intl.DateTimeFormat(locale, { timeZone, dateStyle: 'short', timeStyle: 'medium' });
    } catch {
      format = new Intl.DateTimeFormat(locale, { timeZone: 'UTC', dateStyle: 'short', timeStyle: 'medium' });
    }
    timeFormats.set(key, format);
  }
  return format;
}

export function formatTime(iso: string, locale: string, timeZone: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return timeFormat(locale, timeZone).format(d);
}

export function formatCount(v: Json | undefined, locale: string): string {
  if (typeof v === 'bigint') return v.toLocaleString(locale);
  if (typeof v === 'number') return v.toLocaleString(locale);
  if (v === null || v === undefined) return '–';
  return String(v);
}
