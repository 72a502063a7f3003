// The harness of the browser flows: loopback up in the flow's own network
// namespace, a prepared data root, the real server on a free port, headless
// Chromium through playwright-core, an OpenNap client driven through the
// test tool, and the checks every flow shares (requests only to the shell,
// an asset or a route of the API table; no CSP violation, page error or
// console error the flow did not provoke).
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

import { ENTRY_CSS, ENTRY_SCRIPT, VIEW_CHUNKS } from '../../scripts/bundle-names.mjs';

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

const API_ROUTES = [
  'ready', 'status', 'logs/stream', 'logs/history', 'logs/health', 'events/ws', 'settings/ui-locale', 'statistics',
  'realtime/metrics', 'dashboard/history', 'admin/users/online', 'admin/users/online/actions', 'admin/users/registered',
  'admin/users/registered/{id}', 'admin/users/registered/{id}/level', 'admin/users/registered/{id}/friend',
  'admin/users/registered/actions', 'admin/linked-servers', 'admin/channels', 'admin/channels/{id}/motd',
  'admin/channels/registered', 'admin/bans', 'admin/bans/unban', 'console/channel/stream', 'console/channel/join',
  'console/channel/part', 'console/channel/speak', 'console/channel/channels', 'console/channel/members', 'console/im',
  'console/whois', 'console/browse', 'admin/linked-servers/connect', 'admin/link-settings', 'admin/settings/redirect',
  'admin/settings/points', 'admin/users/{id}/points', 'admin/users/{id}/points/adjustments', 'admin/settings/smtp',
  'admin/settings/smtp/test', 'admin/users/{id}/recovery-email', 'admin/users/{id}/password-reissue',
  'admin/users/{id}/password', 'admin/settings/generated-password', 'admin/settings/tolvane-compat',
  'admin/access-control/rules', 'admin/access-control/rules/{id}', 'settings/log-output', 'admin/settings/{family}',
  'admin/update-notice', 'admin/port-verification', 'admin/external-address', 'admin/server-name-check',
  'admin/settings/upnp/run', 'admin/settings/protocol-language/template', 'admin/settings/backup', 'admin/backup/run',
  'admin/restore/generation', 'admin/restore/file', 'admin/import/tolvane', 'admin/import/tolvane/scan',
  'admin/import/tolvane/preview', 'admin/import/tolvane/apply', 'admin/import/tolvane/folder-picker',
  'admin/startup-registration', 'admin/settings/zozi-diz-tls/certificate', 'admin/pellar', 'admin/pellar/account',
  'admin/pellar/registration', 'admin/pellar/hosts', 'admin/pellar/host', 'admin/pellar/domains',
  'admin/pellar/availability', 'admin/pellar/update', 'admin/pellar/ipv6', 'admin/admin-https',
  'admin/admin-https/check', 'admin/admin-https/apply', 'admin/guild-peers', 'admin/guild-peers/connect', 'auth/login',
  'auth/session', 'auth/logout', 'status/zozi-diz-listeners', 'status/unregistered-audit-wallop',
].map((r) => new RegExp(`^/api/v1/${r.replace(/\{id\}/g, '[^/]+').replace('{family}', '[a-z0-9-]+')}$`));

const ASSETS = new Set([`/${ENTRY_SCRIPT}`, `/${ENTRY_CSS}`, ...Object.values(VIEW_CHUNKS).map((p) => `/${p}`)]);

export function allowedPath(pathname) {
  if (pathname === '/' || pathname === '/index.html' || /^\/admin\/[^.]*$/.test(pathname)) return true;
  if (ASSETS.has(pathname) || /^\/assets\/[a-z0-9-]+\.[0-9a-f]{16}\.woff2$/.test(pathname)) return true;
  if (pathname === '/favicon.ico') return true;
  return API_ROUTES.some((r) => r.test(pathname));
}

// How long the server may take to stop after SIGTERM.
const STOP_LIMIT_MS = 30000;

export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(check, seconds, what) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// One OpenNap client driven line by line through the test tool.
export class NapClient {
  constructor(tool, port) {
    this.child = spawn(tool, ['client', String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const w = this.waiters.shift();
      if (w) w(line);
      else this.lines.push(line);
    });
  }
  ask(command) {
    this.child.stdin.write(`${command}\n`);
    const ready = this.lines.shift();
    if (ready !== undefined) return Promise.resolve(ready);
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  close() {
    this.child.stdin.end();
    this.child.kill();
  }
}

export class Harness {
  constructor(flow) {
    this.flow = flow;
    this.problems = [];
    // The bodies of failed answers still being read.
    this.answers = [];
    // Answers in the order they came; the last successful answer of each
    // request; refusals for busy authentication, each to be followed by one.
    this.responses = 0;
    this.answered = new Map();
    this.busyRefusals = [];
    this.expectedConsole = [];
    this.expectedFailures = [];
    this.strict = false;
    this.closers = [];
    this.artifacts = process.env.BRELLIX_ARTIFACTS ?? join(tmpdir(), `web-e2e-${flow}`);
    // The folder is the flow's own: what an earlier run left there goes, so
    // that the screenshots kept are this run's.
    rmSync(this.artifacts, { recursive: true, force: true });
    mkdirSync(this.artifacts, { recursive: true });
    this.shots = 0;
  }

  // `env`: settings for the server beyond the defaults; by default the
  // update endpoint is never contacted.
  async start({ prepare = true, env: serverEnv = {} } = {}) {
    // A network namespace of our own starts with loopback down.
    spawnSync('ip', ['link', 'set', 'lo', 'up'], { stdio: 'inherit' });
    this.dir = mkdtempSync(join(tmpdir(), 'brellix-web-e2e-'));
    this.closers.push(() => rmSync(this.dir, { recursive: true, force: true }));
    this.root = join(this.dir, 'root');
    this.tool = process.env.BRELLIX_E2E_TOOL;
    const server = process.env.BRELLIX_SERVER;
    if (!server || !this.tool) throw new Error('BRELLIX_SERVER and BRELLIX_E2E_TOOL must name the built programs');
    mkdirSync(join(this.dir, 'tmp'));
    const env = { ...process.env, TMPDIR: join(this.dir, 'tmp'), BRELLIX_UPDATE_CHECK_OFFLINE: '1', ...serverEnv };
    for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
    if (prepare) {
      const prepared = spawnSync(this.tool, ['prepare', this.root], { env, encoding: 'utf8' });
      if (prepared.status !== 0) throw new Error(`prepare failed: ${prepared.stdout}${prepared.stderr}`);
      this.napPort = JSON.parse(prepared.stdout.trim().split('\n').pop()).port;
    }
    this.adminPort = await freePort();
    this.origin = `http://127.0.0.1:${this.adminPort}`;
    // When the server was started: what its start delays count from.
    this.started = Date.now();
    this.server = spawn(server, ['serve', '--data-root', this.root, '--admin-bind', `127.0.0.1:${this.adminPort}`], {
      env, stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.serverLog = '';
    this.server.stderr.on('data', (d) => (this.serverLog += d.toString()));
    // The server stops cleanly on SIGTERM; any other end (a crash, a
    // sanitizer's report, a stop that hangs) fails the flow.
    const exited = new Promise((resolve) => this.server.once('exit', (code, signal) => resolve({ code, signal })));
    this.closers.push(async () => {
      this.server.kill('SIGTERM');
      // The bound's timer is cleared as soon as the server is gone: left
      // running, it would hold the flow's process open for the whole 30 s.
      let bound;
      const end = await Promise.race([exited, new Promise((r) => { bound = setTimeout(() => r(null), STOP_LIMIT_MS); })]);
      clearTimeout(bound);
      if (end === null) {
        this.problems.push(`the server did not stop within ${STOP_LIMIT_MS / 1000} s of SIGTERM`);
        this.server.kill('SIGKILL');
      } else if (end.code !== 0) {
        this.problems.push(`the server ended with ${end.signal ?? `status ${end.code}`}`);
      }
    });
    // Chromium starts while the server does: neither waits for the other.
    // Closed before the server is stopped; a launch that failed is the
    // flow's error below.
    const launching = chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS, headless: true });
    launching.catch(() => {});
    this.closers.push(async () => (await launching).close());
    await waitFor(async () => {
      try {
        const r = await fetch(`${this.origin}/api/v1/auth/session`);
        return r.status === 200;
      } catch {
        return false;
      }
    }, 30, 'the administration service');
    this.browser = await launching;
  }

  // A page whose requests and messages are checked for the whole flow.
  async page({ locale = 'en-US' } = {}) {
    const context = await this.browser.newContext({ locale, viewport: { width: 1366, height: 900 } });
    const page = await context.newPage();
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (url.origin !== this.origin || url.protocol === 'data:') return;
      if (!allowedPath(url.pathname)) this.problems.push(`request outside the table: ${req.method()} ${url.pathname}`);
    });
    // An API answer of 4xx is the flow's business (an absent family answers
    // 404, a wrong password 401); a shell or asset that fails is a fault.
    page.on('response', (res) => {
      const url = new URL(res.url());
      if (url.origin !== this.origin) return;
      const request = `${res.request().method()} ${url.pathname}`;
      const order = ++this.responses;
      if (res.status() < 400) {
        this.answered.set(request, order);
        return;
      }
      const what = `${request} ${res.status()}`;
      if (!url.pathname.startsWith('/api/')) this.problems.push(`${res.status()} for ${url.pathname}`);
      else if (this.strict && !this.expectedFailures.some((r) => r.test(what))) {
        // The body names the refusal ({"error": code}), which tells apart
        // answers of the same status. The interface sends a request again
        // when the server refuses it for busy authentication: such a refusal
        // is a failure only when no later answer to the same request came.
        // A 503 whose body the page's own navigation discarded first cannot
        // be told apart from such a refusal, and is judged the same way.
        this.answers.push(res.text().then((body) => body.slice(0, 200), () => null).then((body) => {
          const busy = body === null || body.includes('"admin_authentication_unavailable"');
          if (res.status() === 503 && busy) this.busyRefusals.push({ request, order, body: body ?? '(no body)' });
          else this.problems.push(`failed request: ${what} ${body ?? '(no body)'}`);
        }));
      }
    });
    // A request cut off by the page's own navigation is not a failure.
    page.on('requestfailed', (req) => {
      if (!this.strict || new URL(req.url()).origin !== this.origin) return;
      const reason = req.failure()?.errorText ?? '';
      if (!/ERR_ABORTED/.test(reason)) this.problems.push(`request failed: ${req.method()} ${new URL(req.url()).pathname} ${reason}`);
    });
    page.on('response', (res) => { if (process.env.BRELLIX_E2E_DEBUG && res.status() === 401) console.error('debug 401', res.url()); });
    page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const text = m.text();
      // The failed answer itself is judged by the response check above.
      if (/^Failed to load resource: the server responded with a status of/.test(text)) return;
      if (this.expectedConsole.some((r) => r.test(text))) return;
      this.problems.push(`console error: ${text}`);
    });
    return page;
  }

  // Failed requests the flow provokes (a wrong password answers 401) show
  // in the console; the flow names them here.
  expectConsole(pattern) {
    this.expectedConsole.push(pattern);
  }

  // From here on every API answer of 4xx or 5xx, every request that fails
  // and every console error is a fault, unless the flow named it with
  // `expectFailure` ("METHOD /path status") or `expectConsole`.
  strictRequests() {
    this.strict = true;
  }
  expectFailure(pattern) {
    this.expectedFailures.push(pattern);
  }

  async shot(page, name) {
    this.shots += 1;
    await page.screenshot({ path: join(this.artifacts, `${String(this.shots).padStart(2, '0')}-${name}.png`), fullPage: true });
  }

  client() {
    const c = new NapClient(this.tool, this.napPort);
    this.closers.push(() => c.close());
    return c;
  }

  async finish() {
    await Promise.all(this.answers);
    for (const { request, order, body } of this.busyRefusals) {
      if (!((this.answered.get(request) ?? 0) > order)) this.problems.push(`failed request: ${request} 503 ${body}`);
    }
    for (const close of this.closers.reverse()) {
      try {
        await close();
      } catch {
        /* closing what is already gone */
      }
    }
  }
}

// The fake dynamic-DNS service (BRELLIX_FAKE_PELLAR) on fixed loopback
// ports with the given replies; the server's environment that points the
// link at it. Stopped with the harness.
export async function startFakePellar(harness, args) {
  const fake = process.env.BRELLIX_FAKE_PELLAR;
  if (!fake) throw new Error('BRELLIX_FAKE_PELLAR must name the fake service program');
  spawnSync('ip', ['link', 'set', 'lo', 'up'], { stdio: 'inherit' });
  const dir = mkdtempSync(join(tmpdir(), 'brellix-fake-pellar-'));
  harness.closers.push(() => rmSync(dir, { recursive: true, force: true }));
  const child = spawn(fake, ['--dir', dir, '--port4', '8443', '--port6', '8444', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  harness.closers.push(() => child.kill('SIGTERM'));
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the fake service ended')));
  });
  const caFile = /ca_file=(\S+)/.exec(line)?.[1];
  const env = {
    BRELLIX_PELLAR_ROOT: 'https://127.0.0.1:8443', BRELLIX_PELLAR_IPV6_ROOT: 'https://[::1]:8444',
    BRELLIX_OUTBOUND_CA_FILE: caFile,
  };
  return env;
}

export function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}
