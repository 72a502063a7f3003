// The browser flows of the live pages: the console, the dashboard and its
// events socket, a framing page, and the load figures of the perf flow.

import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';

import { check, freePort } from './harness.mjs';
import { T, button, settled } from './page-steps.mjs';

// A bare OpenNap client for the load of the perf flow: logs `nick` in
// unregistered and answers once the server acknowledged (type 3).
function napLogin(port, nick) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`login of ${nick} timed out`)); }, 15000);
    socket.on('error', (e) => { clearTimeout(timer); reject(e); });
    socket.on('connect', () => {
      const payload = Buffer.from(`${nick} perfpass 0 "perf-client" 0`);
      const head = Buffer.alloc(4);
      head.writeUInt16LE(payload.length, 0);
      head.writeUInt16LE(2, 2);
      socket.write(Buffer.concat([head, payload]));
    });
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      while (got.length >= 4) {
        const length = got.readUInt16LE(0);
        const type = got.readUInt16LE(2);
        if (got.length < 4 + length) return;
        const text = got.subarray(4, 4 + length).toString('latin1');
        got = got.subarray(4 + length);
        if (type === 3) {
          clearTimeout(timer);
          socket.removeAllListeners('data');
          resolve({ socket });
          return;
        }
        if (type === 0) {
          clearTimeout(timer);
          socket.destroy();
          reject(new Error(`login of ${nick} refused: ${text}`));
          return;
        }
      }
    });
  });
}

// The idle-socket flow's server pings every KEEPALIVE_MS (the test knob;
// normally 15 s) and drops a socket silent for three pings.
const KEEPALIVE_MS = 1000;
const IDLE_LIMIT_MS = 3 * KEEPALIVE_MS;
// How long past the silence limit a silent socket may last at most.
const SILENT_DROP_LIMIT_MS = 15000;
// How long the browser may take to refuse a framed page (it does so as the
// frame's answer arrives, well within a second on an idle machine).
const FRAME_REFUSAL_LIMIT_MS = 10000;

// An events socket that completes the handshake and then never sends a byte:
// no pong, no command. `ended` resolves with whether the server dropped it
// (rather than the flow's bound running out), when, and how many pings came.
async function silentEventsSocket(h) {
  const socket = connect(h.adminPort, '127.0.0.1');
  h.closers.push(() => socket.destroy());
  let got = Buffer.alloc(0);
  let upgraded = false;
  let pings = 0;
  let opened = 0;
  let answered;
  const upgrade = new Promise((resolve, reject) => { answered = { resolve, reject }; });
  const ended = new Promise((resolve) => {
    const bound = setTimeout(() => resolve({ dropped: false, at: Date.now(), pings }),
      IDLE_LIMIT_MS + SILENT_DROP_LIMIT_MS);
    socket.on('close', () => {
      clearTimeout(bound);
      if (!upgraded) answered.reject(new Error('the events socket closed before its handshake'));
      resolve({ dropped: upgraded, at: Date.now(), pings });
    });
  });
  socket.on('error', (e) => answered.reject(e));
  socket.on('data', (d) => {
    got = Buffer.concat([got, d]);
    if (!upgraded) {
      const head = got.indexOf('\r\n\r\n');
      if (head < 0) return;
      const status = got.subarray(0, got.indexOf('\r\n')).toString('latin1');
      if (!/^HTTP\/1\.1 101 /.test(status)) {
        answered.reject(new Error(`the events socket was refused: ${status}`));
        return;
      }
      upgraded = true;
      opened = Date.now();
      got = got.subarray(head + 4);
      answered.resolve();
    }
    // Server frames are unmasked; only their opcodes and lengths matter here.
    for (;;) {
      if (got.length < 2) return;
      let length = got[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (got.length < 4) return;
        length = got.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (got.length < 10) return;
        length = Number(got.readBigUInt64BE(2));
        offset = 10;
      }
      if (got.length < offset + length) return;
      if ((got[0] & 0x0f) === 0x9) pings += 1;
      got = got.subarray(offset + length);
    }
  });
  socket.on('connect', () => {
    const key = Buffer.from(Array.from({ length: 16 }, () => Math.floor(Math.random() * 256))).toString('base64');
    socket.write(`GET /api/v1/events/ws HTTP/1.1\r\nHost: 127.0.0.1:${h.adminPort}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nOrigin: ${h.origin}\r\n\r\n`);
  });
  await upgrade;
  return { opened, ended };
}

export const flows = {
  // The console: join, speech both ways, whois, part.
  async console(h) {
    h.strictRequests();
    const page = await h.page();
    const client = h.client();
    check((await client.ask('login boss bosspass1')) === 'ok', 'boss logs in');
    check((await client.ask('send 400 #lobby')) === 'sent', 'boss joins #lobby');
    await page.goto(`${h.origin}/admin/chat`);
    await page.fill('input[name=channel]', '#lobby');
    await page.press('input[name=channel]', 'Enter');
    await page.getByText(await T(page, 'chat.joined', { channels: '#lobby' })).waitFor();
    await page.fill('input[name=say]', 'hello from the console');
    await page.press('input[name=say]', 'Enter');
    check((await client.ask('find 403 hello from the console 10')).startsWith('frame 403'), 'the client hears the console');
    await client.ask('send 402 #lobby <b>hi</b> from boss');
    await page.getByText('<b>hi</b> from boss').waitFor({ timeout: 10000 });
    await page.fill('input[name=target]', 'boss');
    await (await button(page, 'chat.whois')).click();
    await page.getByTestId('console-answer').waitFor();
    check((await page.getByTestId('console-answer').innerText()).includes('boss'), 'whois answers');
    await h.shot(page, 'console');
    await (await button(page, 'chat.part')).click();
    await page.getByText(await T(page, 'chat.joined', { channels: '–' })).waitFor();
  },

  // An idle dashboard keeps its socket past the silence limit, since the
  // browser answers every ping, while a socket that never answers is pinged
  // and then dropped once the limit has passed. The server pings every 15 s
  // and drops after 45 s; here it runs with the test knob's 1 s keep-alive,
  // so the limit is 3 s (the normal lengths are checked on the manual clock
  // in the events socket's own tests).
  async 'idle-socket'(h) {
    h.strictRequests();
    const page = await h.page();
    let sockets = 0;
    let closes = 0;
    page.on('websocket', (ws) => {
      sockets += 1;
      ws.on('close', () => (closes += 1));
    });
    await page.goto(`${h.origin}/admin/operations`);
    const live = page.locator('.socket-open');
    await live.waitFor();
    const since = Date.now();
    const opened = sockets;
    check(opened >= 1, 'the dashboard opened its socket');

    const silent = await silentEventsSocket(h);
    const end = await silent.ended;
    check(end.dropped, `the silent socket is dropped within ${SILENT_DROP_LIMIT_MS} ms of the silence limit`);
    check(end.at - silent.opened >= IDLE_LIMIT_MS - 250, `the silent socket lasted the limit (${end.at - silent.opened} ms)`);
    check(end.pings >= 1, `the silent socket was pinged before the drop (${end.pings} pings)`);

    // Past twice the limit in all: the answering browser is still there.
    await page.waitForTimeout(Math.max(0, since + 2 * IDLE_LIMIT_MS - Date.now()));
    check(await live.isVisible(), `the socket is still open after ${Date.now() - since} ms`);
    check(closes === 0 && sockets === opened, `no socket closed or reopened meanwhile (${closes} closed, ${sockets - opened} new)`);
  },

  // The dashboard asks nothing the server cannot answer: the stored minutes
  // show as the statistics charts, a shorter range asks again and shows
  // fewer, and the page's icon is inline (no request for /favicon.ico).
  async dashboard(h) {
    h.strictRequests();
    const minute = Math.floor(Date.now() / 60000) * 60;
    // Four minutes of the last hour and one three hours ago, oldest first.
    const starts = [minute - 3 * 3600, minute - 300, minute - 240, minute - 180, minute - 120];
    const cpu = [50, 15, 20, 10, 5];
    const rows = starts.map((s, i) => `(${s},60,${cpu[i]},${cpu[i] + 10},1048576,2097152,2)`);
    const stored = spawnSync('sqlite3', [join(h.root, 'main.sqlite'),
      'INSERT INTO metric_buckets (bucket_start_utc,bucket_width_seconds,cpu_average,cpu_maximum,memory_average,' +
      `memory_maximum,sample_count) VALUES ${rows.join(',')}`], { encoding: 'utf8' });
    check(stored.status === 0, `the minutes are stored (${stored.stderr})`);

    const page = await h.page();
    const asked = [];
    page.on('request', (r) => asked.push(new URL(r.url()).pathname));
    await page.goto(`${h.origin}/admin/operations`);
    await settled(page);
    // The server stores minutes of its own as they complete: the counts are
    // at least the stored ones, and the three-hour-old minute is the only
    // one the last hour leaves out.
    const charts = page.locator('[data-statistics-buckets]');
    await charts.waitFor();
    const day = Number(await charts.getAttribute('data-statistics-buckets'));
    check(day >= 5, `the last 24 hours hold the stored minutes (${day})`);
    check(/: [0-9.]+ %$/.test(await charts.locator('figcaption').first().innerText()), 'the processor average says its unit');
    check((await charts.locator('svg polyline').count()) === 2, 'two charts');
    await h.shot(page, 'statistics');

    const hour = page.waitForResponse((r) => r.url().endsWith('/api/v1/statistics?range=1h') && r.status() === 200);
    await page.selectOption('select[name=statistics-range]', '1h');
    const inHour = (await (await hour).json()).points.length;
    check(inHour === day - 1 || inHour === day, `the last hour leaves out the older minute (${inHour} of ${day})`);
    await page.waitForFunction((n) => document.querySelector('[data-statistics-buckets]')?.getAttribute('data-statistics-buckets') === String(n), inHour);

    const icon = await page.evaluate(() => document.querySelector('link[rel=icon]')?.getAttribute('href') ?? '');
    check(icon.startsWith('data:image/svg+xml,'), 'the page declares its icon inline');
    // Every panel has answered (a 404 among them fails the flow).
    await page.waitForLoadState('networkidle');
    check(!asked.includes('/favicon.ico'), 'no request for /favicon.ico');
  },

  // A page of another loopback origin that frames the interface shows
  // nothing of it.
  async framing(h) {
    const framerPort = await freePort('127.0.0.2');
    const framer = createServer((_, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><title>framer</title><iframe id="f" src="${h.origin}/admin/operations"></iframe>`);
    });
    await new Promise((r) => framer.listen(framerPort, '127.0.0.2', r));
    h.closers.push(() => framer.close());
    h.expectConsole(/frame|X-Frame-Options|frame-ancestors/i);
    const page = await h.page();
    // The browser says when it refuses to show the framed page; from then
    // on the frame holds its error page and nothing of the interface.
    const refused = page.waitForEvent('console', {
      predicate: (m) => /X-Frame-Options|frame-ancestors/i.test(m.text()),
      timeout: FRAME_REFUSAL_LIMIT_MS,
    });
    await page.goto(`http://127.0.0.2:${framerPort}/`);
    await refused;
    const inner = page.frames().find((f) => f !== page.mainFrame());
    const shown = inner ? await inner.evaluate(() => document.querySelector('#app')?.childElementCount ?? 0).catch(() => 0) : 0;
    check(shown === 0, 'the framed interface renders nothing');
    await h.shot(page, 'framed');
  },

  // Not in the default run (node run.mjs perf): time to a live dashboard,
  // cold (empty cache) and warm, the longest main-thread task and the heap;
  // the live log while clients log in and out at about 50 a second (over
  // 100 log events a second) for 60 s; then the online users with 500
  // clients. Chromium reports main-thread tasks of 50 ms and over.
  async perf(h) {
    const page = await h.page();
    await page.addInitScript(() => {
      window.__longest = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
      }).observe({ type: 'longtask', buffered: true });
    });
    // A page whose main thread never comes back would hold the flow until
    // the test's own time runs out: it is named as what it is.
    const ask = (fn) => Promise.race([
      page.evaluate(fn),
      new Promise((_, reject) => setTimeout(() => reject(new Error('the page did not answer within 30 s: its main thread is busy')), 30000)),
    ]);
    const figures = async () => {
      const [longest, heap] = await ask(() => [window.__longest, performance.memory?.usedJSHeapSize ?? 0]);
      return { longest: longest ? `${Math.round(longest)} ms` : 'under 50 ms', heap: `${(heap / 1e6).toFixed(1)} MB` };
    };
    let logEvents = 0;
    page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string' && /^\{"type":"log"/.test(payload)) logEvents += 1;
    }));
    const timeDashboard = async () => {
      const began = Date.now();
      await page.goto(`${h.origin}/admin/operations`);
      await page.locator('[data-kpi=online]').waitFor();
      return Date.now() - began;
    };
    const cold = await timeDashboard();
    const warm = await timeDashboard();
    const idle = await figures();
    console.log(`perf: dashboard cold ${cold} ms, warm ${warm} ms, longest task ${idle.longest}, heap ${idle.heap}`);

    let finished = false;
    page.on('crash', () => console.error('perf: the page crashed'));
    page.on('close', () => finished || console.error('perf: the page closed'));
    h.browser.on('disconnected', () => finished || console.error('perf: the browser went away'));
    // The load clients log in unregistered.
    const admitted = await page.evaluate(async () => {
      const read = await fetch('/api/v1/admin/settings/login');
      if (!read.ok) return `GET ${read.status}`;
      const doc = await read.json();
      const fields = ['allowTwoByteUsername', 'multiLoginEnabled', 'unregisteredLevel', 'commonPasswordEnabled'];
      const body = Object.fromEntries(fields.map((k) => [k, doc[k]]));
      body.allowUnregistered = true;
      body.commonPassword = '';
      const written = await fetch('/api/v1/admin/settings/login', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json', 'If-Match': read.headers.get('ETag') ?? `"${doc.revision}"` },
        body: JSON.stringify(body),
      });
      return written.ok ? 'ok' : `PUT ${written.status} ${await written.text()}`;
    });
    check(admitted === 'ok', `unregistered logins admitted (${admitted})`);

    // The live log under a steady stream of logins and logouts.
    await page.locator('ol.log').waitFor({ state: 'attached' });
    await ask(() => { window.__longest = 0; });
    const seconds = Number(process.env.BRELLIX_PERF_LOG_SECONDS ?? 60);
    const heapBefore = (await figures()).heap;
    logEvents = 0;
    let cycles = 0;
    let failures = 0;
    let firstFailure = '';
    const ends = Date.now() + seconds * 1000;
    while (Date.now() < ends) {
      const tick = Date.now();
      // One at a time: the server caps the logins in progress per address.
      for (let i = 0; i < Number(process.env.BRELLIX_PERF_PER_TICK ?? 5); ++i) {
        const nick = `perf${cycles++}`;
        await napLogin(h.napPort, nick).then((c) => c.socket.destroy(), (e) => { failures += 1; firstFailure ||= e.message; });
      }
      await new Promise((r) => setTimeout(r, Math.max(0, 100 - (Date.now() - tick))));
    }
    const after = await figures();
    const shown = await page.locator('ol.log > li').count();
    check(failures === 0, `every login of the log run was answered (${failures} failed; first: ${firstFailure})`);
    check(shown > 0, 'the live log shows the events');
    console.log(`perf: live log ${seconds} s at ${(cycles / seconds).toFixed(1)} logins+logouts/s (${(logEvents / seconds).toFixed(1)} log events/s): longest task ${after.longest}, heap ${heapBefore} -> ${after.heap}, ${shown} entries shown`);

    // 500 clients online, then the online users view.
    const clients = [];
    for (let i = 0; i < 500; ++i) clients.push(await napLogin(h.napPort, `many${i}`));
    h.closers.push(() => clients.forEach((c) => c.socket.destroy()));
    const began = Date.now();
    await page.goto(`${h.origin}/admin/users/online`);
    await page.getByRole('cell', { name: 'many0', exact: true }).waitFor({ timeout: 30000 });
    const listed = Date.now() - began;
    const list = await figures();
    const rows = await page.locator('tbody tr').count();
    check(rows > 0, 'the online users are listed');
    console.log(`perf: online users with 500 clients: first page in ${listed} ms, ${rows} rows, longest task ${list.longest}, heap ${list.heap}`);
    finished = true;
  },
};

// What a flow needs running before the server starts, and the settings the
// server gets for it.
export const before = {
  // The events socket pings every KEEPALIVE_MS.
  async 'idle-socket'() {
    return { env: { BRELLIX_TEST_EVENTS_KEEPALIVE_MS: String(KEEPALIVE_MS) } };
  },
};
