import { describe, expect, it, vi } from 'vitest';

import { ApiClient, describeFailure, ifMatchValue, paths, revisionOf, type ApiFailure } from '../../../src/core/api';
import { Translator } from '../../../src/core/i18n';

function fake(status: number, body: string, headers: Record<string, string> = {}) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(status === 204 ? null : body, { status, headers: { 'content-type': 'application/json', ...headers } });
  });
  return { fn, calls };
}

describe('API client requests', () => {
  it('sends same-origin credentials, no-store, the CSRF token and If-Match on writes only', async () => {
    const { fn, calls } = fake(200, '{"revision":8}', { etag: '"8"' });
    const api = new ApiClient(fn);
    api.csrfToken = 'ab'.repeat(32);
    await api.get(paths.family('ban'));
    await api.put(paths.family('ban'), { defaultBanTimeoutSecs: 60 }, 7);
    const [get, put] = calls;
    expect(get!.init.credentials).toBe('same-origin');
    expect(get!.init.cache).toBe('no-store');
    expect((get!.init.headers as Record<string, string>)['x-brellix-csrf']).toBeUndefined();
    expect(get!.init.referrerPolicy).toBeUndefined();
    const h = put!.init.headers as Record<string, string>;
    expect(h['x-brellix-csrf']).toBe('ab'.repeat(32));
    expect(h['If-Match']).toBe('"7"');
    expect(h['Content-Type']).toBe('application/json');
    expect(put!.init.referrerPolicy).toBe('same-origin');
    expect(put!.init.body).toBe('{"defaultBanTimeoutSecs":60}');
  });

  it('quotes revisions for If-Match, from the body first and else the ETag', () => {
    expect(ifMatchValue(18446744073709551615n)).toBe('"18446744073709551615"');
    expect(ifMatchValue('"12"')).toBe('"12"');
    expect(ifMatchValue('W/"12"')).toBe('"12"');
    expect(revisionOf({ revision: 3 }, '"9"')).toBe(3);
    expect(revisionOf({ enabled: true }, '"9"')).toBe('"9"');
  });

  it('keeps the query parameters that have values', async () => {
    const { fn, calls } = fake(200, '{"rows":[]}');
    await new ApiClient(fn).get(paths.usersOnline, { limit: 200, cursor: null, filter: 'a*' });
    expect(calls[0]!.url).toBe('/api/v1/admin/users/online?limit=200&filter=a*');
  });

  it('sends a request again while the server refuses it for busy authentication, then shows the failure', async () => {
    const busy = '{"error":"admin_authentication_unavailable"}';
    const cases: { answers: [number, string][]; ok: boolean; calls: number; pauses: number[] }[] = [
      { answers: [[503, busy], [503, busy], [200, '{"rows":[]}']], ok: true, calls: 3, pauses: [100, 250] },
      { answers: [[503, busy], [503, busy], [503, busy], [503, busy], [200, '{}']], ok: false, calls: 4, pauses: [100, 250, 600] },
      { answers: [[503, '{"error":"database_unavailable"}'], [200, '{}']], ok: false, calls: 1, pauses: [] },
      { answers: [[500, busy], [200, '{}']], ok: false, calls: 1, pauses: [] },
    ];
    for (const c of cases) {
      const queue = [...c.answers];
      const fn = vi.fn(async () => {
        const [status, body] = queue.shift()!;
        return new Response(body, { status, headers: { 'content-type': 'application/json' } });
      });
      const pauses: number[] = [];
      const api = new ApiClient(fn, async (ms) => void pauses.push(ms));
      api.csrfToken = 'cd'.repeat(32);
      const r = await api.put(paths.family('ban'), { defaultBanTimeoutSecs: 60 }, 7);
      expect(r.ok).toBe(c.ok);
      expect(fn).toHaveBeenCalledTimes(c.calls);
      expect(pauses).toEqual(c.pauses);
      for (const [, init] of fn.mock.calls as unknown as [string, RequestInit][]) {
        expect(init.body).toBe('{"defaultBanTimeoutSecs":60}');
        expect((init.headers as Record<string, string>)['If-Match']).toBe('"7"');
      }
    }
  });

  it('stops waiting to send again when the request is aborted', async () => {
    const fn = vi.fn(async () => new Response('{"error":"admin_authentication_unavailable"}', { status: 503, headers: { 'content-type': 'application/json' } }));
    const controller = new AbortController();
    const api = new ApiClient(fn);
    const pending = api.request(paths.usersOnline, { signal: controller.signal });
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(fn).toHaveBeenCalledOnce();
  });

  it('returns to login on a 401 of any route but login and session', async () => {
    const { fn } = fake(401, '{"error":"admin_authentication_required"}');
    const api = new ApiClient(fn);
    const lost = vi.fn();
    api.onUnauthorized = lost;
    await api.post(paths.login, { username: 'a', password: 'b' });
    await api.get(paths.session);
    expect(lost).not.toHaveBeenCalled();
    const r = await api.get(paths.usersOnline);
    expect(lost).toHaveBeenCalledOnce();
    expect(r.ok).toBe(false);
  });

  it('reads failures: codes, result words, figures, plain text, retry-after and no answer', async () => {
    const cases: [number, string, Record<string, string>, ApiFailure][] = [
      [412, '{"error":"revision_conflict"}', {}, { status: 412, code: 'revision_conflict' }],
      [400, '{"error":"payload_too_large","limit":1024,"size":1025}', {}, { status: 400, code: 'payload_too_large', limit: 1024, size: 1025 }],
      [403, '{"result":"not_permitted"}', {}, { status: 403, result: 'not_permitted' }],
      [400, 'missing field `level`', { 'content-type': 'text/plain' }, { status: 400, text: 'missing field `level`' }],
      [429, '{"error":"busy"}', { 'retry-after': '3' }, { status: 429, code: 'busy', retryAfter: '3' }],
      [503, '', {}, { status: 503 }],
    ];
    for (const [status, body, headers, failure] of cases) {
      const { fn } = fake(status, body, headers);
      const r = await new ApiClient(fn).get(paths.bans);
      expect(r).toEqual({ ok: false, failure });
    }
    const down = await new ApiClient(async () => {
      throw new TypeError('failed');
    }).get(paths.bans);
    expect(down).toEqual({ ok: false, failure: { status: 0 } });
  });
});

describe('failure words', () => {
  const tr = new Translator('en');
  const say = (f: ApiFailure) => describeFailure((k, p) => tr.t(k, p), f);
  it.each([
    [{ status: 0 }, 'The server did not answer. Check that it is running.'],
    [{ status: 400, code: 'payload_too_large', limit: 1024, size: 1025 }, 'The text is too long for clients: 1025 bytes, at most 1024.'],
    [{ status: 400, code: 'payload_too_large', limit: 18446744073709551615n, size: 18446744073709551616n }, 'The text is too long for clients: 18446744073709551616 bytes, at most 18446744073709551615.'],
    [{ status: 400, code: 'some_new_code' }, 'The server refused the request (some_new_code).'],
    [{ status: 403, result: 'not_permitted' }, 'not permitted'],
    [{ status: 400, text: '<b>x</b>' }, 'The server rejected the request: <b>x</b>'],
    [{ status: 404 }, 'Not found.'],
    [{ status: 418 }, 'The server answered with status 418.'],
    [{ status: 503, code: 'management_unavailable', retryAfter: '5' }, 'The server could not read the list. Try again. Try again in 5 s.'],
  ] as [ApiFailure, string][])('%o', (failure, words) => {
    expect(say(failure)).toBe(words);
  });

  it('explains the address mismatch of a forbidden request', () => {
    expect(say({ status: 403, code: 'admin_request_forbidden' })).toContain('127.0.0.1 rather than localhost');
  });

  it('words a refusal in the interface language, not by its code alone', () => {
    const cases = [
      { locale: 'en', code: 'invalid_guild_peer', has: 'at least 32 hexadecimal digits' },
      { locale: 'ja', code: 'invalid_guild_peer', has: '32 桁以上' },
      { locale: 'en', code: 'registered_as_link', has: 'already a linked server' },
      { locale: 'ja', code: 'external_admin_password_required', has: 'パスワードが必要' },
      { locale: 'en', code: 'no_such_code_anywhere', has: 'The server refused the request (no_such_code_anywhere).' },
    ];
    for (const c of cases) {
      const tr = new Translator(c.locale);
      const text = describeFailure((k, p) => tr.t(k, p), { status: 400, code: c.code });
      expect(text, `${c.locale} ${c.code}`).toContain(c.has);
    }
  });
});
