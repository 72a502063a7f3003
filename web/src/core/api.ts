// The one client of the administration API: every path it calls is named
// here. Same-origin credentials, no browser cache, the CSRF header when the
// session has a token, If-Match for revisioned documents, and a failure
// always comes back as an `ApiFailure` that the interface can word.
import { isObject, parseJson, stringifyJson, type Json } from './json';

const V1 = '/api/v1';
const seg = (id: string | number | bigint) => encodeURIComponent(String(id));

export const paths = {
  ready: `${V1}/ready`,
  status: `${V1}/status`,
  logsStream: `${V1}/logs/stream`,
  logsHistory: `${V1}/logs/history`,
  logsHealth: `${V1}/logs/health`,
  eventsSocket: `${V1}/events/ws`,
  uiLocale: `${V1}/settings/ui-locale`,
  statistics: `${V1}/statistics`,
  realtimeMetrics: `${V1}/realtime/metrics`,
  dashboardHistory: `${V1}/dashboard/history`,
  usersOnline: `${V1}/admin/users/online`,
  usersOnlineActions: `${V1}/admin/users/online/actions`,
  usersRegistered: `${V1}/admin/users/registered`,
  userRegistered: (id: string) => `${V1}/admin/users/registered/${seg(id)}`,
  userLevel: (id: string) => `${V1}/admin/users/registered/${seg(id)}/level`,
  userFriend: (id: string) => `${V1}/admin/users/registered/${seg(id)}/friend`,
  usersRegisteredActions: `${V1}/admin/users/registered/actions`,
  linkedServers: `${V1}/admin/linked-servers`,
  linkedServersConnect: `${V1}/admin/linked-servers/connect`,
  linkSettings: `${V1}/admin/link-settings`,
  redirectSettings: `${V1}/admin/settings/redirect`,
  channels: `${V1}/admin/channels`,
  channelMotd: (id: string) => `${V1}/admin/channels/${seg(id)}/motd`,
  channelsRegistered: `${V1}/admin/channels/registered`,
  bans: `${V1}/admin/bans`,
  unban: `${V1}/admin/bans/unban`,
  consoleStream: `${V1}/console/channel/stream`,
  consoleJoin: `${V1}/console/channel/join`,
  consolePart: `${V1}/console/channel/part`,
  consoleSpeak: `${V1}/console/channel/speak`,
  consoleChannels: `${V1}/console/channel/channels`,
  consoleMembers: `${V1}/console/channel/members`,
  consoleIm: `${V1}/console/im`,
  consoleWhois: `${V1}/console/whois`,
  consoleBrowse: `${V1}/console/browse`,
  pointSettings: `${V1}/admin/settings/points`,
  userPoints: (id: string) => `${V1}/admin/users/${seg(id)}/points`,
  userPointAdjustments: (id: string) => `${V1}/admin/users/${seg(id)}/points/adjustments`,
  smtp: `${V1}/admin/settings/smtp`,
  smtpTest: `${V1}/admin/settings/smtp/test`,
  recoveryEmail: (id: string) => `${V1}/admin/users/${seg(id)}/recovery-email`,
  passwordReissue: (id: string) => `${V1}/admin/users/${seg(id)}/password-reissue`,
  userPassword: (id: string) => `${V1}/admin/users/${seg(id)}/password`,
  generatedPassword: `${V1}/admin/settings/generated-password`,
  tolvaneCompat: `${V1}/admin/settings/tolvane-compat`,
  accessRules: `${V1}/admin/access-control/rules`,
  accessRule: (id: string | number | bigint) => `${V1}/admin/access-control/rules/${seg(id)}`,
  logOutput: `${V1}/settings/log-output`,
  family: (name: string) => `${V1}/admin/settings/${name}`,
  updateNotice: `${V1}/admin/update-notice`,
  portVerification: `${V1}/admin/port-verification`,
  externalAddress: `${V1}/admin/external-address`,
  serverNameCheck: `${V1}/admin/server-name-check`,
  upnpRun: `${V1}/admin/settings/upnp/run`,
  protocolTemplate: `${V1}/admin/settings/protocol-language/template`,
  backup: `${V1}/admin/settings/backup`,
  backupRun: `${V1}/admin/backup/run`,
  restoreGeneration: `${V1}/admin/restore/generation`,
  restoreFile: `${V1}/admin/restore/file`,
  importStatus: `${V1}/admin/import/tolvane`,
  importScan: `${V1}/admin/import/tolvane/scan`,
  importPreview: `${V1}/admin/import/tolvane/preview`,
  importApply: `${V1}/admin/import/tolvane/apply`,
  importFolderPicker: `${V1}/admin/import/tolvane/folder-picker`,
  startupRegistration: `${V1}/admin/startup-registration`,
  zoziDizCertificate: `${V1}/admin/settings/zozi-diz-tls/certificate`,
  pellar: `${V1}/admin/pellar`,
  pellarAccount: `${V1}/admin/pellar/account`,
  pellarRegistration: `${V1}/admin/pellar/registration`,
  pellarHosts: `${V1}/admin/pellar/hosts`,
  pellarHost: `${V1}/admin/pellar/host`,
  pellarDomains: `${V1}/admin/pellar/domains`,
  pellarAvailability: `${V1}/admin/pellar/availability`,
  pellarUpdate: `${V1}/admin/pellar/update`,
  pellarIpv6: `${V1}/admin/pellar/ipv6`,
  adminHttps: `${V1}/admin/admin-https`,
  adminHttpsCheck: `${V1}/admin/admin-https/check`,
  adminHttpsApply: `${V1}/admin/admin-https/apply`,
  guildPeers: `${V1}/admin/guild-peers`,
  guildPeersConnect: `${V1}/admin/guild-peers/connect`,
  login: `${V1}/auth/login`,
  session: `${V1}/auth/session`,
  logout: `${V1}/auth/logout`,
  listenerStatus: `${V1}/status/zozi-diz-listeners`,
  wallopStatus: `${V1}/status/unregistered-audit-wallop`,
} as const;

// The settings families of the server, each GET and PUT at `family(name)`.
export const settingsFamilies = [
  'ban', 'login', 'search', 'channel', 'console', 'logging', 'msgserv', 'listener', 'user-id-blacklist',
  'share-limits', 'admin-access', 'update-check', 'startup-browser', 'upnp', 'protocol-language', 'minimum-share',
  'password-rules', 'extended-report', 'private-message', 'client-blocklist', 'transfer-request-limit',
  'filename-blocklist', 'level-names', 'announcement', 'consent', 'local2global', 'leech-history', 'zozi-diz-tls',
  'server-name', 'motd', 'login-notice',
] as const;

export interface ApiFailure {
  status: number; // 0: the request never got an answer
  code?: string; // {"error": code}
  result?: string; // {"result": word} of the password route
  limit?: Json;
  size?: Json;
  retryAfter?: string;
  text?: string; // a plain-text rejection
}

export type ApiResult<T = Json> =
  | { ok: true; status: number; data: T; etag: string | null }
  | { ok: false; failure: ApiFailure };

export interface RequestOptions {
  method?: 'GET' | 'POST' | 'PUT' | 'DELETE';
  body?: unknown;
  revision?: Json | string | null; // sent as If-Match "<revision>"
  query?: Record<string, string | number | undefined | null>;
  signal?: AbortSignal;
}

export type Fetch = (input: string, init: RequestInit) => Promise<Response>;

// A revision as If-Match wants it: the decimal digits in double quotes.
export function ifMatchValue(revision: Json | string): string {
  const digits = typeof revision === 'string' ? revision.replace(/^W\//, '').replace(/"/g, '') : String(revision);
  return `"${digits}"`;
}

// The revision of a revisioned document: its "revision" member, else the ETag.
export function revisionOf(data: Json, etag: string | null): Json | string | null {
  if (isObject(data) && data.revision !== undefined && data.revision !== null) return data.revision;
  return etag;
}

// The server checks a session's credential in at most four requests at a
// time; the rest wait up to a second for their turn and are then refused with
// 503 admin_authentication_unavailable, before any handler runs. A screen that
// opens with several requests can meet that refusal while the server is very
// busy: such a request is sent again after these pauses before its failure is
// shown. Nothing was done by a refused
// request, so a write is as safe to send again as a read.
export const authenticationRetryDelaysMs = [100, 250, 600] as const;

export type Sleep = (ms: number, signal?: AbortSignal) => Promise<void>;

const sleepFor: Sleep = (ms, signal) =>
  new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new DOMException('Aborted', 'AbortError'));
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener(
      'abort',
      () => {
        clearTimeout(timer);
        reject(new DOMException('Aborted', 'AbortError'));
      },
      { once: true },
    );
  });

function refusedForBusyAuthentication(result: ApiResult<unknown>): boolean {
  return !result.ok && result.failure.status === 503 && result.failure.code === 'admin_authentication_unavailable';
}

export class ApiClient {
  csrfToken: string | null = null;
  onUnauthorized: (() => void) | null = null;
  private readonly fetchFn: Fetch;
  private readonly sleep: Sleep;

  constructor(fetchFn?: Fetch, sleep?: Sleep) {
    this.fetchFn = fetchFn ?? ((input, init) => fetch(input, init));
    this.sleep = sleep ?? sleepFor;
  }

  // One request, sent again while the server refuses it for busy
  // authentication (see authenticationRetryDelaysMs).
  private async send<T>(url: string, init: RequestInit, path: string, signal?: AbortSignal): Promise<ApiResult<T>> {
    for (let attempt = 0; ; ++attempt) {
      let response: Response;
      try {
        response = await this.fetchFn(url, init);
      } catch (error) {
        if (error instanceof DOMException && error.name === 'AbortError') throw error;
        return { ok: false, failure: { status: 0 } };
      }
      const result = await this.read<T>(response, path);
      const delay = authenticationRetryDelaysMs[attempt];
      if (delay === undefined || !refusedForBusyAuthentication(result)) return result;
      await this.sleep(delay, signal);
    }
  }

  async request<T = Json>(path: string, options: RequestOptions = {}): Promise<ApiResult<T>> {
    const method = options.method ?? 'GET';
    const headers: Record<string, string> = { Accept: 'application/json' };
    const write = method !== 'GET';
    if (write && this.csrfToken) headers['x-brellix-csrf'] = this.csrfToken;
    if (options.body !== undefined) headers['Content-Type'] = 'application/json';
    if (options.revision !== undefined && options.revision !== null) headers['If-Match'] = ifMatchValue(options.revision);
    let url = path;
    if (options.query) {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(options.query)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
      const s = q.toString();
      if (s) url += `?${s}`;
    }
    const init: RequestInit = {
      method,
      headers,
      credentials: 'same-origin',
      cache: 'no-store',
      ...(write ? { referrerPolicy: 'same-origin' as ReferrerPolicy } : {}),
      ...(options.body !== undefined ? { body: stringifyJson(options.body) } : {}),
      ...(options.signal ? { signal: options.signal } : {}),
    };
    return this.send<T>(url, init, path, options.signal);
  }

  private async read<T>(response: Response, path: string): Promise<ApiResult<T>> {
    const text = await response.text();
    const type = response.headers.get('content-type') ?? '';
    let data: Json = null;
    let parsed = false;
    if (text.length > 0 && type.includes('json')) {
      try {
        data = parseJson(text);
        parsed = true;
      } catch {
        parsed = false;
      }
    }
    if (response.ok) {
      if (!parsed && text.length > 0) data = text;
      return { ok: true, status: response.status, data: data as T, etag: response.headers.get('etag') };
    }
    const failure: ApiFailure = { status: response.status };
    if (parsed && isObject(data)) {
      if (typeof data.error === 'string') failure.code = data.error;
      if (typeof data.result === 'string') failure.result = data.result;
      if (data.limit !== undefined) failure.limit = data.limit;
      if (data.size !== undefined) failure.size = data.size;
    } else if (text.length > 0) {
      failure.text = text.slice(0, 500);
    }
    const retry = response.headers.get('retry-after');
    if (retry) failure.retryAfter = retry;
    if (response.status === 401 && path !== paths.login && path !== paths.session) this.onUnauthorized?.();
    return { ok: false, failure };
  }

  // A file sent as the body (the restore upload), with the write headers.
  async upload<T = Json>(path: string, file: Blob): Promise<ApiResult<T>> {
    const headers: Record<string, string> = { Accept: 'application/json', 'Content-Type': 'application/octet-stream' };
    if (this.csrfToken) headers['x-brellix-csrf'] = this.csrfToken;
    const init: RequestInit = { method: 'PUT', headers, body: file, credentials: 'same-origin', cache: 'no-store', referrerPolicy: 'same-origin' };
    return this.send<T>(path, init, path);
  }

  get<T = Json>(path: string, query?: RequestOptions['query']) {
    return this.request<T>(path, query ? { query } : {});
  }
  post<T = Json>(path: string, body?: unknown, revision?: Json | string | null) {
    return this.request<T>(path, { method: 'POST', body: body ?? {}, revision: revision ?? null });
  }
  put<T = Json>(path: string, body: unknown, revision?: Json | string | null) {
    return this.request<T>(path, { method: 'PUT', body, revision: revision ?? null });
  }
  del<T = Json>(path: string, body?: unknown) {
    return this.request<T>(path, { method: 'DELETE', ...(body !== undefined ? { body } : {}) });
  }
}

// The words of a failure in the interface's language.
export function describeFailure(t: (key: string, params?: Record<string, string | number | bigint>) => string, f: ApiFailure): string {
  if (f.status === 0) return t('error.network');
  if (f.code === 'payload_too_large' && f.limit !== undefined && f.size !== undefined) {
    return t('error.payload_too_large', { limit: String(f.limit), size: String(f.size) });
  }
  if (f.code === 'admin_request_forbidden') return t('error.admin_request_forbidden');
  let words: string;
  if (f.code !== undefined) {
    const key = `error.${f.code}`;
    const worded = t(key);
    words = worded === key ? t('error.code', { code: f.code }) : worded;
  } else if (f.result !== undefined) {
    const key = `result.${f.result}`;
    const worded = t(key);
    words = worded === key ? t('error.code', { code: f.result }) : worded;
  } else if (f.text !== undefined) {
    words = t('error.rejected', { text: f.text });
  } else {
    const key = `error.status.${f.status}`;
    const worded = t(key);
    words = worded === key ? t('error.httpStatus', { status: f.status }) : worded;
  }
  if (f.retryAfter) words += ` ${t('error.retryAfter', { seconds: f.retryAfter })}`;
  return words;
}
