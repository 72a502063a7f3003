// One browser flow against the real server:  node run.mjs <flow>
// (run inside `unshare -rn`: the flow gets a network namespace of its own).
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import en from '../../src/locales/en.json' with { type: 'json' };
import ja from '../../src/locales/ja.json' with { type: 'json' };
import { check, freePort, Harness, startFakePellar } from './harness.mjs';

// The text of a key in the language the page shows now.
async function T(page, key, params = {}) {
  const lang = await page.evaluate(() => document.documentElement.lang);
  let text = (lang === 'ja' ? ja : en)[key] ?? key;
  for (const [k, v] of Object.entries(params)) text = text.replaceAll(`{${k}}`, String(v));
  return text;
}
// A control's name in either language: the interface switches to the
// server's own language once a login or a status answer arrives, so a name
// read from the page a moment earlier may already be out of date.
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const either = (key) => new RegExp(`^(?:${escape(en[key] ?? key)}|${escape(ja[key] ?? key)})$`);
const button = async (page, key, scope) => (scope ?? page).getByRole('button', { name: either(key) });
const nav = async (page, key) => page.getByRole('navigation').getByRole('link', { name: either(key) });

// Waits until the page shows the signed-in layout in its settled language,
// so that texts read through T() afterwards match what is on screen.
async function settled(page) {
  const link = await nav(page, 'views.operations');
  await link.waitFor();
  const lang = (await link.innerText()) === ja['views.operations'] ? 'ja' : 'en';
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}

// The page's API requests: how many have started, and how many have not
// answered yet (an answer of any status, or a failure, ends one).
function apiRequests(page) {
  const counts = { started: 0, open: 0 };
  const api = (r) => new URL(r.url()).pathname.startsWith('/api/');
  page.on('request', (r) => { if (api(r)) { counts.started += 1; counts.open += 1; } });
  const ended = (r) => { if (api(r)) counts.open -= 1; };
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return counts;
}

// A settings section asks for its documents once it shows: this long at
// most after the click (a section that asks nothing is read after it).
const SECTION_ASKS_MS = 300;
// The bound on a section's answers: every form loaded or failed, no request
// open.
const SECTION_LIMIT_MS = 15000;

// Opens a settings section and waits until what it shows is what the server
// answered: the section is current, the requests it made have answered and
// each of its forms holds its document (or its error).
async function openSection(page, section, requests) {
  const before = requests.started;
  await section.click();
  await page.waitForFunction((b) => b.getAttribute('aria-current') === 'page', await section.elementHandle());
  const asking = Date.now() + SECTION_ASKS_MS;
  while (requests.started === before && Date.now() < asking) await new Promise((r) => setTimeout(r, 5));
  const bound = Date.now() + SECTION_LIMIT_MS;
  while (requests.open > 0 && Date.now() < bound) await new Promise((r) => setTimeout(r, 5));
  check(requests.open <= 0, `the section's requests answered within ${SECTION_LIMIT_MS} ms`);
  await page.waitForFunction(() => [...document.querySelectorAll('.pane form.settings-form')].every(
    (f) => f.querySelector('button[type=submit]')?.disabled === false || f.querySelector('p.error') !== null),
  null, { timeout: SECTION_LIMIT_MS });
}

async function login(page, user, password) {
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.press('input[name=password]', 'Enter');
}

// One action of a list of accounts on the named row: the dialog offers a
// reason only for the bans and a level only for setting the level; the
// action is answered ok for the name and the page says so.
async function userAction(page, name, action, expect) {
  await page.getByRole('cell', { name, exact: true }).waitFor({ timeout: 15000 });
  const label = (texts) => escape(texts['table.select'].replace('{name}', name));
  await page.getByRole('checkbox', { name: new RegExp(`^(?:${label(en)}|${label(ja)})$`) }).check();
  await (await button(page, `management.action.${action}`)).click();
  const dialog = page.getByRole('dialog');
  check((await dialog.locator('input[name=reason]').count()) === (expect.reason ? 1 : 0),
    `${action}: a reason field ${expect.reason ? 'is' : 'is not'} offered`);
  // `level`: true when a level is offered, or the level number to choose.
  const level = expect.level !== undefined && expect.level !== false;
  check((await dialog.locator('select').count()) === (level ? 1 : 0), `${action}: a level ${level ? 'is' : 'is not'} offered`);
  if (expect.reason) await dialog.locator('input[name=reason]').fill('flow reason');
  if (typeof expect.level === 'number') await dialog.locator('select').selectOption(String(expect.level));
  const answered = page.waitForResponse((r) => r.request().method() === 'POST' && /\/actions$/.test(new URL(r.url()).pathname));
  await (await button(page, 'control.confirm', dialog)).click();
  const r = await answered;
  const doc = await r.json();
  check(r.status() === 200 && doc.results?.every((x) => x.result === 'ok'), `${action} of ${name} is applied (${r.status()} ${JSON.stringify(doc)})`);
  await dialog.waitFor({ state: 'detached' });
  await page.locator('p.notice').filter({ hasText: name }).waitFor();
}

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

// The reachability flow's server runs its first external-address detection
// and update check this long after its start (the test knob; normally 30 s):
// time enough for the flow to save the update endpoint first, also against
// the ThreadSanitizer server.
const FIRST_CHECK_SECONDS = 12;
// How long the flow waits for both results after the first check is due.
const FIRST_CHECK_LIMIT_MS = 30000;

// The list routes whose answers the list views read, and whether two
// answers have the same shape: the same members of the same kinds, leaving
// the values out (names, times and cursors differ from run to run); a null
// stands for a member the server may leave empty, so it matches any kind.
const LIST_ROUTES = ['guild-peers', 'users/online', 'users/registered', 'bans', 'channels', 'linked-servers', 'access-control/rules'];
function sameShape(a, b) {
  if (a === null || b === null || a === undefined || b === undefined) return a === b || (a !== undefined && b !== undefined);
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b)) return false;
    return a.every((x) => b.length === 0 || b.some((y) => sameShape(x, y))) && b.every((y) => a.length === 0 || a.some((x) => sameShape(x, y)));
  }
  if (typeof a === 'object' || typeof b === 'object') {
    if (typeof a !== 'object' || typeof b !== 'object') return false;
    const keys = Object.keys(a).sort();
    return keys.join() === Object.keys(b).sort().join() && keys.every((k) => sameShape(a[k], b[k]));
  }
  return typeof a === typeof b;
}

const flows = {
  // First run without a password; a password set in a second tab sends
  // the first back to the login, after which its open dialog still holds
  // what was typed; then log in (wrong, then right) by keyboard only and
  // log out.
  async 'first-run-login'(h) {
    h.strictRequests();
    // The first tab's request after the password was set in the second, and
    // the wrong password, are refused.
    h.expectFailure(/^POST \/api\/v1\/admin\/users\/registered 401$/);
    h.expectFailure(/^POST \/api\/v1\/auth\/login 401$/);
    const page = await h.page();
    await page.goto(`${h.origin}/admin/users/registered`);
    await page.getByRole('note').waitFor();
    check((await page.getByRole('note').innerText()).includes(await T(page, 'auth.bypassWarning')), 'the password-less warning');
    await h.shot(page, 'bypass');
    await (await button(page, 'management.create')).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name=new-username]').fill('carol');
    await dialog.locator('input[name=new-password]').fill('carolpass1');

    const other = await page.context().newPage();
    await other.goto(`${h.origin}/admin/settings?section=admin-access`);
    await other.locator('input[name=username]').waitFor();
    await other.check('input[name=passwordEnabled]');
    await other.fill('input[name=username]', 'admin');
    await other.fill('input[name=password]', 'secret-pass-1');
    await (await button(other, 'control.save')).click();
    await other.getByText(await T(other, 'settings.saved')).waitFor();
    await other.close();

    // The first tab's next request is refused: the login comes over the screen.
    await dialog.locator('button[type=submit]').click();
    await page.locator('form.login').waitFor();
    await h.shot(page, 'login-over-screen');
    await login(page, 'admin', 'secret-pass-1');
    await page.locator('form.login').waitFor({ state: 'detached' });
    check((await dialog.locator('input[name=new-username]').inputValue()) === 'carol', 'the dialog kept its input');
    await dialog.locator('button[type=submit]').click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('cell', { name: 'carol', exact: true }).waitFor();
    check((await page.getByRole('note').count()) === 0, 'no password-less warning after a real login');

    await (await button(page, 'auth.logout')).click();
    await page.locator('form.login').waitFor();
    await page.goto(`${h.origin}/admin/operations`);
    await page.locator('form.login').waitFor();
    // Keyboard only: Tab to the user name, type, Tab, type, Enter.
    await page.keyboard.press('Tab');
    check(await page.evaluate(() => document.activeElement?.getAttribute('name') === 'username'), 'Tab reaches the user name');
    await page.keyboard.type('admin');
    await page.keyboard.press('Tab');
    await page.keyboard.type('wrong-password');
    await page.keyboard.press('Enter');
    await page.getByRole('alert').waitFor();
    check((await page.getByRole('alert').innerText()) === (await T(page, 'auth.failed')), 'a wrong password is worded');
    await h.shot(page, 'login-wrong');
    await page.fill('input[name=password]', 'secret-pass-1');
    await page.keyboard.press('Enter');
    await (await nav(page, 'views.operations')).waitFor();
    await h.shot(page, 'logged-in');
    await (await button(page, 'auth.logout')).click();
    await page.locator('form.login').waitFor();
  },

  // An account created in the browser logs in over OpenNap, shows online;
  // a ban by name cuts and refuses it, lifting the ban admits it again.
  async 'account-ban'(h) {
    h.strictRequests();
    const page = await h.page();
    await page.goto(`${h.origin}/admin/users/registered`);
    await (await button(page, 'management.create')).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name=new-username]').fill('alice');
    await dialog.locator('input[name=new-password]').fill('alicepass1');
    await dialog.locator('button[type=submit]').click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('cell', { name: 'alice', exact: true }).waitFor();
    await h.shot(page, 'account-created');

    const client = h.client();
    check((await client.ask('login alice alicepass1')) === 'ok', 'the new account logs in');
    await (await nav(page, 'views.onlineUsers')).click();
    await page.getByRole('cell', { name: 'alice', exact: true }).waitFor({ timeout: 15000 });
    await h.shot(page, 'online');

    await page.getByRole('checkbox', { name: await T(page, 'table.select', { name: 'alice' }) }).check();
    await (await button(page, 'management.action.idBan')).click();
    await page.getByRole('dialog').locator('input[name=reason]').fill('flow test');
    // The ban's length is said before it is made: the default of 31 days.
    const lasts = await T(page, 'management.ban.lastsDefault', { duration: await T(page, 'settings.duration.days', { count: 31 }) });
    await page.getByRole('dialog').getByText(lasts).waitFor();
    await (await button(page, 'control.confirm', page.getByRole('dialog'))).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await h.shot(page, 'ban-result');
    await page.locator('p.notice, p.error').filter({ hasText: 'alice' }).waitFor();
    check((await client.ask('closed 5')) === 'closed', 'the banned client is cut');
    const refused = h.client();
    check((await refused.ask('login alice alicepass1')).startsWith('refused'), 'the banned name is refused');

    await (await nav(page, 'views.banList')).click();
    await page.getByRole('cell', { name: 'alice', exact: true }).waitFor();
    await h.shot(page, 'banned');
    await (await button(page, 'management.ban.lift')).click();
    await (await button(page, 'control.confirm', page.getByRole('dialog'))).click();
    await page.getByRole('cell', { name: 'alice', exact: true }).waitFor({ state: 'detached', timeout: 15000 });
    const admitted = h.client();
    const answer = await admitted.ask('login alice alicepass1');
    check(answer === 'ok', `the lifted ban admits the account (${answer})`);
  },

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

  // A setting saved in the browser reaches a connected client at once (a
  // renamed level in whois); a stale second browser gets the conflict.
  async 'settings-locale'(h) {
    h.strictRequests();
    // The stale save is refused.
    h.expectFailure(/^PUT \/api\/v1\/admin\/settings\/level-names 412$/);
    const client = h.client();
    check((await client.ask('login boss bosspass1')) === 'ok', 'boss logs in');
    const first = await h.page();
    const stale = await h.page();
    // The six level names, one input each.
    const names = (p) => Promise.all([0, 1, 2, 3, 4, 5].map((i) => p.inputValue(`input[name="roleDisplayNames.${i}"]`)));
    for (const p of [first, stale]) {
      await p.goto(`${h.origin}/admin/settings?section=level-names`);
      await p.locator('input[name="roleDisplayNames.4"]').waitFor();
      await p.waitForFunction(() => (document.querySelector('input[name="roleDisplayNames.4"]')?.value ?? '').length > 0);
    }
    check(!(await first.locator('textarea').count()), 'no level name is edited as text lines');
    await first.fill('input[name="roleDisplayNames.4"]', 'Overlord');
    await (await button(first, 'control.save')).click();
    await first.getByText(await T(first, 'settings.saved')).waitFor();
    await client.ask('send 603 boss');
    check((await client.ask('find 604 Overlord 10')).startsWith('frame 604'), 'whois shows the renamed level without a restart');
    await stale.fill('input[name="roleDisplayNames.1"]', 'Member');
    h.expectConsole(/412/);
    await (await button(stale, 'control.save')).click();
    await stale.getByText(await T(stale, 'settings.conflict')).waitFor();
    check((await names(stale))[1] === 'Member', 'the stale input is kept');
    check((await stale.locator('.field.changed').count()) === 1, 'the changed member is marked');
    await h.shot(stale, 'conflict');
  },

  // Every settings page decodes and every settings family saves back
  // unchanged; backup now lists a new generation.
  async families(h) {
    h.strictRequests();
    // Without a linked account the hosts answer that state, and the
    // dynamic-DNS service is not there to answer for its domains.
    h.expectFailure(/^GET \/api\/v1\/admin\/pellar\/hosts 409$/);
    h.expectFailure(/^GET \/api\/v1\/admin\/pellar\/domains 502$/);
    const page = await h.page();
    const requests = apiRequests(page);
    await page.goto(`${h.origin}/admin/settings`);
    await settled(page);
    const sections = page.getByRole('navigation', { name: await T(page, 'settings.sections') }).getByRole('button');
    const count = await sections.count();
    const failures = [];
    // Saving the administration access unchanged would need its password,
    // and an SMTP server that was never set up has no valid host to save.
    const skip = new Set([await T(page, 'settings.family.admin-access'), await T(page, 'settings.smtp')]);
    for (let i = 0; i < count; i += 1) {
      const section = sections.nth(i);
      const name = await section.innerText();
      await openSection(page, section, requests);
      // Without a linked account the dynamic-DNS page's host and domain
      // panels answer what the link answers here: not linked, and no service.
      const unlinked = /[(（](?:not_linked|pellar_unreachable)[)）]/;
      const unreachable = await T(page, 'error.pellar_unreachable');
      const errors = (await page.locator('.pane p.error').allInnerTexts()).filter((e) => !unlinked.test(e) && e !== unreachable);
      if (errors.length) failures.push(`${name}: ${errors.join(' / ')}`);
      // Every member is shown by its label: no API name (camelCase) and no
      // text key stands where a label belongs.
      const labels = await page.locator('.pane .field > span, .pane legend, .pane th, .pane dt').allInnerTexts();
      const raw = labels.map((l) => l.trim()).filter((l) => /^[a-z]+(?:[A-Z][a-z0-9]*)+$|^[a-z]+\.[a-zA-Z.-]+$/.test(l));
      if (raw.length) failures.push(`${name}: shown by name: ${raw.join(', ')}`);
      if (skip.has(name)) continue;
      for (const form of await page.locator('.pane form.settings-form').all()) {
        await form.getByRole('button', { name: await T(page, 'control.save'), exact: true }).click();
        await form.locator('p.notice, p.error').first().waitFor({ timeout: 10000 }).catch(() => {});
        const saveErrors = await form.locator('p.error').allInnerTexts();
        if (saveErrors.length) failures.push(`${name} (save): ${saveErrors.join(' / ')}`);
      }
    }
    check(failures.length === 0, `every page reads and saves unchanged:\n  ${failures.join('\n  ')}`);
    await sections.filter({ hasText: await T(page, 'settings.backup') }).click();
    const before = await page.getByRole('list', { name: await T(page, 'settings.generations') }).locator('li').count();
    await (await button(page, 'settings.backupNow')).click();
    await page.waitForFunction(
      (n) => document.querySelectorAll('ul.generations li').length > n, before, { timeout: 30000 });
    await h.shot(page, 'backup');
  },

  // The dynamic-DNS page against the fake service: link an account, pick a
  // host (which becomes the server name), update now; then switch
  // administration HTTPS on.
  async pellar(h) {
    h.strictRequests();
    // Before an account is linked the hosts answer that state, and the fake
    // dynamic-DNS service has no domains to tell.
    h.expectFailure(/^GET \/api\/v1\/admin\/pellar\/hosts 409$/);
    h.expectFailure(/^GET \/api\/v1\/admin\/pellar\/domains 502$/);
    const page = await h.page();
    await page.goto(`${h.origin}/admin/settings?section=dynamic-dns`);
    await settled(page);
    const answer = (method, path) => page.waitForResponse(
      (r) => r.request().method() === method && new URL(r.url()).pathname === `/api/v1/admin/${path}`);
    await page.fill('input[name=pellar-email]', 'op@example.net');
    await page.fill('input[name=pellar-password]', 'Link-Pass-4711');
    const saves = page.getByRole('button', { name: either('control.save') });
    let waiting = answer('PUT', 'pellar/account');
    await saves.nth(0).click();
    let r = await waiting;
    check(r.status() === 200, `the account is linked (${r.status()})`);
    check((await r.json()).hosts[0].fqdn === 'myhost.example.net', 'the account\'s hosts are listed');
    check(await page.inputValue('input[name=pellar-password]') === '', 'the password field is emptied');

    // The host names are a list: an entry is added, then saved.
    await page.fill('input[name="pellar-fqdns.new"]', 'myhost.example.net');
    await page.press('input[name="pellar-fqdns.new"]', 'Enter');
    check(await page.inputValue('input[name="pellar-fqdns.0"]') === 'myhost.example.net', 'the host name is listed');
    waiting = answer('PUT', 'pellar/host');
    await saves.nth(1).click();
    r = await waiting;
    const picked = await r.json();
    check(r.status() === 200 && picked.primary === 'myhost.example.net', 'the host is picked as primary');
    check(picked.serverNameSaved === true, 'the primary host becomes the server name');
    await h.shot(page, 'linked');

    waiting = answer('POST', 'pellar/update');
    await (await button(page, 'settings.pellarLink.updateNow')).click();
    r = await waiting;
    const updated = await r.json();
    check(r.status() === 200 && updated.hosts[0].lastResult?.code === 'good', 'the update reached the service');
    await h.shot(page, 'updated');

    await page.goto(`${h.origin}/admin/settings?section=admin-https`);
    await settled(page);
    const form = page.getByRole('form', { name: either('settings.adminHttps') });
    await form.locator('input[name=enabled]').check();
    waiting = answer('PUT', 'admin-https');
    await (await button(page, 'control.save', form)).click();
    r = await waiting;
    const https = await r.json();
    check(r.status() === 200 && https.enabled === true && https.fqdn === 'myhost.example.net', 'HTTPS is switched on');
    check(https.hosts[0].lastResult?.code === 'not_requested', 'the switch checked the host at once');
    await form.locator('p.notice').waitFor();
    await h.shot(page, 'admin-https');
  },

  // A Tolvane folder typed into the import page: the scan offers its
  // targets, a preview of users and bans is applied at once, and the status
  // reaches done, recorded as applied.
  async import(h) {
    h.strictRequests();
    const folder = join(h.dir, 'tolvane');
    mkdirSync(folder);
    writeFileSync(join(folder, 'users'), '# version 3\r\ndave abcdefghijklmnop 2 0 0 10.0.0.1 0 0 5 0 0 0\r\n');
    writeFileSync(join(folder, 'config'), '[Server]\r\nReportHost=old.example\r\n');
    writeFileSync(join(folder, 'servers'), '# Version 2\r\n');
    writeFileSync(join(folder, 'bans'), 'mallory * op 1600000000 spam\r\n');
    const page = await h.page();
    await page.goto(`${h.origin}/admin/settings?section=import`);
    await settled(page);
    await page.fill('input[name=import-folder]', folder);
    await (await button(page, 'settings.scan')).click();
    await page.locator('input[name=import-target-users]').waitFor();
    check(await page.isChecked('input[name=import-target-users]'), 'the scan offers the users, chosen');
    check(await page.isChecked('input[name=import-target-bans]'), 'the scan offers the bans, chosen');
    check(!(await page.isChecked('input[name=import-target-settings]')), 'the settings are offered, not chosen');
    await h.shot(page, 'scanned');
    await (await button(page, 'settings.preview')).click();
    await (await button(page, 'settings.apply')).waitFor();
    await h.shot(page, 'previewed');
    await (await button(page, 'settings.apply')).click();
    await page.locator('dd', { hasText: /^done$/ }).first().waitFor({ timeout: 30000 });
    await h.shot(page, 'applied');
    const registered = await page.evaluate(async () => (await fetch('/api/v1/admin/import/tolvane')).json());
    check(registered.lastResult?.outcome === 'applied', 'the import is recorded as applied');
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

  // Japanese: a Japanese browser gets the login form and, until the server
  // names its own, the interface in Japanese; where the server has the
  // interface-language route, switching to English and back follows at once.
  async japanese(h) {
    h.strictRequests();
    const page = await h.page({ locale: 'ja-JP' });
    await page.goto(`${h.origin}/admin/operations`);
    await page.getByRole('navigation').getByRole('link', { name: ja['views.operations'], exact: true }).waitFor();
    await h.shot(page, 'dashboard-ja');
    const route = await page.evaluate(async () => (await fetch('/api/v1/settings/ui-locale', { cache: 'no-store' })).status);
    if (route !== 200) {
      console.log('flow japanese: the server has no interface-language route; the switch is not exercised');
      return;
    }
    for (const [locale, label] of [['en', en['views.operations']], ['ja', ja['views.operations']]]) {
      await page.goto(`${h.origin}/admin/settings?section=ui-locale`);
      await page.selectOption('select[name=ui-locale]', locale);
      await (await button(page, 'control.save')).click();
      await page.getByRole('navigation').getByRole('link', { name: label, exact: true }).waitFor();
      await h.shot(page, `locale-${locale}`);
    }
  },

  // A language pack dropped into the data root's languages folder is offered
  // under its own native name; choosing it puts its texts on screen, and the
  // texts it lacks stay English.
  async 'language-pack'(h) {
    h.strictRequests();
    mkdirSync(join(h.root, 'languages'), { recursive: true });
    writeFileSync(join(h.root, 'languages', 'de.lng'),
      '[Management]\nlocale.nativeName=Deutsch\nviews.operations=Betrieb\nno.such.key=x\n');
    const page = await h.page();
    await page.goto(`${h.origin}/admin/settings?section=ui-locale`);
    await settled(page);
    const option = page.locator('select[name=ui-locale] option[value=de]');
    await option.waitFor({ state: 'attached' });
    check((await option.innerText()) === 'Deutsch', 'the pack is offered under its native name');
    await page.selectOption('select[name=ui-locale]', 'de');
    await (await button(page, 'control.save')).click();
    await page.getByRole('navigation').getByRole('link', { name: 'Betrieb', exact: true }).waitFor();
    await page.getByRole('navigation').getByRole('link', { name: en['views.settings'], exact: true }).waitFor();
    await h.shot(page, 'pack');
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

  // Reachability against the fake service: the update endpoint is set before
  // the first check (FIRST_CHECK_SECONDS after the start here, 30 s
  // normally); then the external address and the server-name check show the
  // address the service told, a port verification answers from the service,
  // and the dashboard shows the newer release.
  async reachability(h) {
    h.strictRequests();
    const page = await h.page();
    await page.goto(`${h.origin}/admin/settings?section=update-check`);
    await settled(page);
    await page.locator('input[name=endpoint]').fill('https://127.0.0.1:8443/check');
    await (await button(page, 'control.save')).click();
    await page.getByText(await T(page, 'settings.saved')).waitFor();
    const saved = Date.now() - h.started;
    check(saved < FIRST_CHECK_SECONDS * 1000, `the endpoint was saved before the first check (${saved} ms after the start)`);
    // Both tasks have run once the address and the release are known.
    const due = h.started + FIRST_CHECK_SECONDS * 1000 + FIRST_CHECK_LIMIT_MS;
    for (;;) {
      const known = await page.evaluate(async () => {
        const read = async (path) => (await fetch(path, { cache: 'no-store' })).json();
        const [address, notice] = await Promise.all([read('/api/v1/admin/external-address'), read('/api/v1/admin/update-notice')]);
        return address.address === '198.51.99.1' && notice.update?.version === '9.9.9';
      });
      if (known) break;
      check(Date.now() < due, `the first checks reported within ${FIRST_CHECK_LIMIT_MS} ms of being due`);
      await new Promise((r) => setTimeout(r, 250));
    }

    await page.goto(`${h.origin}/admin/settings?section=reachability`);
    await settled(page);
    const panes = page.locator('.pane');
    await panes.getByText('198.51.99.1').first().waitFor();
    check((await panes.innerText()).includes('pellar'), 'the address came from the service');
    await h.shot(page, 'external-address');
    check((await panes.innerText()).includes('198.51.99.1'), 'the server-name check names the external address');
    await (await button(page, 'settings.portVerification')).click();
    await panes.locator('.action dl.doc').waitFor();
    check((await panes.locator('.action').innerText()).includes('pellar'), 'the verification asked the service');
    await h.shot(page, 'port-verification');

    await page.goto(`${h.origin}/admin/operations`);
    await settled(page);
    await page.getByText('9.9.9').waitFor();
    check((await page.locator('.screen').innerText()).includes('from the fake'), 'the notes are shown as text');
    await h.shot(page, 'update-notice');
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

  // The protocol language page switches what clients are told to English:
  // the next login's texts are English, without touching the database. The
  // page offers the languages by name, and the template it shows begins
  // with its instructions as text.
  async 'protocol-language'(h) {
    h.strictRequests();
    const level = 'set your user level to Elite (4)';
    const before = h.client();
    check((await before.ask('login boss bosspass1')) === 'ok', 'boss logs in');
    const japanese = [await before.ask('expect 404 5'), await before.ask('expect 404 5')];
    check(japanese.every((l) => l.startsWith('frame 404') && !l.includes(level)), `the built-in texts start Japanese (${japanese})`);
    before.close();

    const page = await h.page();
    await page.goto(`${h.origin}/admin/settings?section=protocol-language`);
    await settled(page);
    await page.waitForFunction(() => document.querySelector('form.settings-form button[type=submit]')?.disabled === false);
    const choice = page.locator('select[name=locale]');
    check((await choice.inputValue()) === 'ja-JP', 'the stored language is chosen');
    const offered = await choice.locator('option').allInnerTexts();
    check(offered.join('|') === [await T(page, 'choice.locale.ja-JP'), await T(page, 'choice.locale.en')].join('|'),
      `both languages by name (${offered})`);
    await page.getByText(await T(page, 'settings.protocol-language.locale')).waitFor();
    const instructions = page.locator('.template-instructions p');
    await instructions.first().waitFor();
    const head = (await instructions.allInnerTexts()).join('\n');
    check((await instructions.count()) === 4 && head.includes('languages') && head.includes('.lng') && !head.includes('templateHeader'),
      `the template's instructions are text (${head})`);
    const link = page.getByRole('link', { name: either('settings.templateDownload') });
    check((await link.getAttribute('href')) === '/api/v1/admin/settings/protocol-language/template', 'the template downloads');
    await page.selectOption('select[name=locale]', 'en');
    await (await button(page, 'control.save')).click();
    await page.getByText(await T(page, 'settings.saved')).waitFor();
    await h.shot(page, 'english');

    const after = h.client();
    check((await after.ask('login boss bosspass1')) === 'ok', 'boss logs in again');
    const english = [await after.ask('expect 404 5'), await after.ask('expect 404 5')];
    check(english.some((l) => l.includes(level)), `the next login's texts are English (${english})`);
  },

  // Saving the administration access as shown keeps the password: the form
  // shows the stored switch, and a password field left empty keeps the
  // stored password.
  async 'admin-access-save'(h) {
    h.strictRequests();
    // Once a password is required, the session checks before a login are refused.
    h.expectFailure(/^GET \S+ 401$/);
    const page = await h.page();
    const open = async () => {
      await page.goto(`${h.origin}/admin/settings?section=admin-access`);
      await settled(page);
      await page.waitForFunction(() => document.querySelector('form.settings-form button[type=submit]')?.disabled === false);
    };
    await open();
    check(!(await page.isChecked('input[name=passwordEnabled]')), 'a new server asks no password');
    await page.check('input[name=passwordEnabled]');
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'secret-pass-1');
    await (await button(page, 'control.save')).click();
    await page.getByText(await T(page, 'settings.saved')).waitFor();

    await page.goto(`${h.origin}/admin/settings?section=admin-access`);
    await page.locator('form.login').waitFor();
    await login(page, 'admin', 'secret-pass-1');
    await page.locator('form.login').waitFor({ state: 'detached' });
    await open();
    check(await page.isChecked('input[name=passwordEnabled]'), 'the form shows that a password is required');
    check((await page.inputValue('input[name=password]')) === '', 'the password field starts empty');
    await h.shot(page, 'stored');
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/v1/admin/settings/admin-access');
    await (await button(page, 'control.save')).click();
    const body = JSON.parse((await sent).postData() ?? '{}');
    check(body.passwordEnabled === true && body.password === '' && body.exposure === 'loopback',
      `saving as shown changes nothing (${JSON.stringify(body)})`);
    await page.getByText(await T(page, 'settings.saved')).waitFor();

    // The stored password still guards the service.
    const state = await page.evaluate(async () => (await fetch('/api/v1/admin/settings/admin-access', { cache: 'no-store' })).json());
    check(state.passwordConfigured === true, 'the stored access still requires the password');
    const other = await h.page();
    await other.goto(`${h.origin}/admin/users/registered`);
    await other.locator('form.login').waitFor();
    await login(other, 'admin', 'secret-pass-1');
    await other.getByRole('cell', { name: 'boss', exact: true }).waitFor();
  },

  // A new operator's first hour on a fresh server: a password, then another
  // administration field saved (the password stays); an account without a
  // password (the generated one logs in over OpenNap); a level; the server's
  // name and MOTD (the next login shows both); client texts in English; a
  // guild peer added, changed, connected and deleted; a ban and its lift;
  // the dashboard's charts moving while clients log in; a disconnect, which
  // takes no reason, and a ban, which does. No console error and no failed
  // request on the way.
  async 'first-hour'(h) {
    h.strictRequests();
    // Once a password is required, the checks of the old session are refused.
    h.expectFailure(/^GET \S+ 401$/);
    const page = await h.page();
    const openSettings = async (section) => {
      await page.goto(`${h.origin}/admin/settings?section=${section}`);
      await settled(page);
      await page.waitForFunction(() => document.querySelector('form.settings-form button[type=submit]')?.disabled === false);
    };
    const saveSettings = async () => {
      const form = page.locator('form.settings-form');
      await (await button(page, 'control.save', form)).click();
      await form.locator('p.notice').waitFor();
      check((await form.locator('p.error').count()) === 0, 'the settings are saved without an error');
    };

    await openSettings('admin-access');
    await page.check('input[name=passwordEnabled]');
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'first-hour-pass');
    await saveSettings();
    await page.goto(`${h.origin}/admin/settings?section=admin-access`);
    await page.locator('form.login').waitFor();
    await login(page, 'admin', 'first-hour-pass');
    await page.locator('form.login').waitFor({ state: 'detached' });
    await openSettings('admin-access');
    await page.selectOption('select[name=exposure]', 'lan');
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/v1/admin/settings/admin-access');
    await saveSettings();
    const body = JSON.parse((await sent).postData() ?? '{}');
    check(body.exposure === 'lan' && body.passwordEnabled === true && body.password === '', `only the exposure changes (${JSON.stringify(body)})`);
    const access = await page.evaluate(async () => (await fetch('/api/v1/admin/settings/admin-access', { cache: 'no-store' })).json());
    check(access.passwordConfigured === true && access.exposure === 'lan', `the password stays (${JSON.stringify(access)})`);
    const other = await h.page();
    await other.goto(`${h.origin}/admin/operations`);
    await other.locator('form.login').waitFor();
    await login(other, 'admin', 'first-hour-pass');
    await (await nav(other, 'views.operations')).waitFor();
    await other.context().close();
    await h.shot(page, 'admin-access');

    // An account without a password: the server generates one.
    await openSettings('generated-password');
    await page.check('input[name=enabled]');
    await saveSettings();
    await page.goto(`${h.origin}/admin/users/registered`);
    await settled(page);
    await (await button(page, 'management.create')).click();
    const create = page.getByRole('dialog');
    await create.locator('input[name=new-username]').fill('erin');
    await create.locator('button[type=submit]').click();
    const shown = page.getByTestId('generated-password');
    await shown.waitFor({ timeout: 10000 });
    const password = (await shown.innerText()).trim();
    await h.shot(page, 'generated-password');
    await (await button(page, 'control.close', create)).click();
    await create.waitFor({ state: 'detached' });
    const erin = h.client();
    check((await erin.ask(`login erin ${password}`)) === 'ok', 'the generated password logs erin in');
    erin.close();

    // A level, by name in the list (below moderator: a ban holds for it).
    await userAction(page, 'erin', 'setLevel', { level: 0 });
    const erinRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'erin', exact: true }) });
    await erinRow.getByRole('cell', { name: 'Leech', exact: true }).waitFor({ timeout: 10000 });
    await h.shot(page, 'level');

    // The server's name and its MOTD reach the next login.
    await openSettings('server-name');
    await page.fill('input[name=serverName]', 'nap.first-hour.test');
    await saveSettings();
    await openSettings('motd');
    await page.fill('[name=body]', 'Welcome, $user$!');
    await saveSettings();
    const greeted = h.client();
    check((await greeted.ask('login boss bosspass1')) === 'ok', 'boss logs in');
    const named = await greeted.ask('find 621 server: 10');
    check(named.startsWith('frame 621 server: nap.first-hour.test'), `the login names the renamed server (${named})`);
    const welcome = await greeted.ask('find 621 Welcome 10');
    check(welcome === 'frame 621 Welcome, boss!', `the login shows the MOTD (${welcome})`);
    greeted.close();

    // Client texts in English from the next login on.
    await openSettings('protocol-language');
    await page.selectOption('select[name=locale]', 'en');
    await saveSettings();
    const english = h.client();
    check((await english.ask('login boss bosspass1')) === 'ok', 'boss logs in again');
    const texts = [await english.ask('expect 404 5'), await english.ask('expect 404 5')];
    check(texts.some((l) => l.includes('set your user level to Elite (4)')), `the next login's texts are English (${texts})`);
    english.close();

    // A guild peer: added, changed, connected, deleted.
    await page.goto(`${h.origin}/admin/guild`);
    await settled(page);
    const peers = page.getByRole('table', { name: either('views.guild') });
    const peerRow = () => peers.getByRole('row').filter({ has: page.getByRole('cell', { name: 'peer.first-hour.test', exact: true }) });
    await (await button(page, 'control.add')).click();
    let dialog = page.getByRole('dialog');
    await dialog.locator('input[name=peer-host]').fill('peer.first-hour.test');
    await dialog.locator('input[name=peer-port]').fill('8899');
    await dialog.locator('input[name=peer-key]').fill('00112233445566778899aabbccddeeff');
    await dialog.locator('input[name=peer-comment]').fill('west');
    await dialog.locator('button[type=submit]').click();
    await dialog.waitFor({ state: 'detached' });
    await peerRow().getByRole('cell', { name: 'west', exact: true }).waitFor({ timeout: 10000 });
    await (await button(page, 'control.edit', peerRow())).click();
    dialog = page.getByRole('dialog');
    check((await dialog.locator('input[name=peer-key]').inputValue()) === '', 'the stored key is not shown');
    await dialog.locator('input[name=peer-comment]').fill('west, changed');
    await dialog.locator('button[type=submit]').click();
    await dialog.waitFor({ state: 'detached' });
    await peerRow().getByRole('cell', { name: 'west, changed', exact: true }).waitFor({ timeout: 10000 });
    const connected = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/admin/guild-peers/connect');
    await (await button(page, 'management.link.connect', peerRow())).click();
    check((await connected).status() === 204, 'the connect request is taken');
    await page.locator('p.notice').waitFor();
    await h.shot(page, 'guild-peer');
    await (await button(page, 'control.delete', peerRow())).click();
    await (await button(page, 'control.confirm', page.getByRole('dialog'))).click();
    await peerRow().waitFor({ state: 'detached', timeout: 10000 });

    // A ban by name refuses the account; lifting it admits it again.
    await page.goto(`${h.origin}/admin/bans`);
    await settled(page);
    await page.fill('input[name=ban-username]', 'erin');
    await page.fill('input[name=ban-reason]', 'first hour');
    await (await button(page, 'management.ban.add')).click();
    const bans = page.getByRole('table', { name: either('views.banList') });
    await bans.getByRole('cell', { name: 'erin', exact: true }).waitFor({ timeout: 10000 });
    const refused = h.client();
    const refusal = await refused.ask(`login erin ${password}`);
    check(refusal.startsWith('refused'), `the banned account is refused (${refusal})`);
    refused.close();
    await h.shot(page, 'ban');
    await (await button(page, 'management.ban.lift')).click();
    await (await button(page, 'control.confirm', page.getByRole('dialog'))).click();
    await bans.getByRole('cell', { name: 'erin', exact: true }).waitFor({ state: 'detached', timeout: 15000 });

    // The dashboard's charts move as clients log in.
    await page.goto(`${h.origin}/admin/operations`);
    await settled(page);
    const online = page.locator('[data-series=online_users]');
    await page.waitForFunction(() => document.querySelector('[data-series=online_users]')?.getAttribute('data-last') !== '', null, { timeout: 15000 });
    const before = Number(await online.getAttribute('data-last'));
    const logins = page.locator('[data-series=logins]').locator('xpath=ancestor::figure').locator('figcaption');
    const dayBefore = await logins.innerText();
    const clients = [h.client(), h.client()];
    check((await clients[0].ask(`login erin ${password}`)) === 'ok', 'erin is admitted again');
    check((await clients[1].ask('login boss bosspass1')) === 'ok', 'boss logs in for the dashboard');
    await page.waitForFunction((n) => Number(document.querySelector('[data-series=online_users]')?.getAttribute('data-last')) >= n,
      before + 2, { timeout: 20000 });
    await page.waitForFunction((text) => document.querySelector('[data-series=logins]')?.closest('figure')?.querySelector('figcaption')?.textContent !== text,
      dayBefore, { timeout: 20000 });
    check((await online.locator('svg').count()) === 1, 'the users online are drawn');
    const byLevel = await page.locator('[data-kpi=online]').locator('xpath=..').locator('li').allInnerTexts();
    check(byLevel.includes('Leech: 1') && byLevel.includes('Elite: 1'),
      `the users online are counted by level name (${byLevel})`);
    await h.shot(page, 'dashboard-moving');

    // A disconnect offers no reason; a ban takes one.
    await page.goto(`${h.origin}/admin/users/online`);
    await settled(page);
    await userAction(page, 'erin', 'disconnect', {});
    check((await clients[0].ask('closed 5')) === 'closed', 'the disconnected client is cut');
    await userAction(page, 'boss', 'idBan', { reason: true });
    check((await clients[1].ask('closed 5')) === 'closed', 'the banned client is cut');
    await h.shot(page, 'disconnected');
  },

  // Every view and every settings section, each shown at 1366x900 and kept
  // as a screenshot; none shows an error the server's state does not call for.
  async views(h) {
    h.strictRequests();
    // Without a linked account the hosts answer that state (shown as such,
    // not as an error), and the dynamic-DNS service, asked for its domains,
    // is not there to answer.
    h.expectFailure(/^GET \/api\/v1\/admin\/pellar\/hosts 409$/);
    h.expectFailure(/^GET \/api\/v1\/admin\/pellar\/domains 502$/);
    const page = await h.page();
    await page.goto(`${h.origin}/admin/operations`);
    await settled(page);
    await page.locator('[data-kpi=online]').waitFor({ timeout: 15000 });
    const links = page.getByRole('navigation', { name: await T(page, 'nav.label') }).getByRole('link');
    const names = await links.allInnerTexts();
    for (let i = 0; i < names.length; i += 1) {
      await links.nth(i).click();
      await page.waitForLoadState('networkidle');
      await page.waitForTimeout(300);
      await h.shot(page, `view-${new URL(page.url()).pathname.split('/').pop()}`);
    }
    const sections = page.getByRole('navigation', { name: await T(page, 'settings.sections') }).getByRole('button');
    const count = await sections.count();
    const failures = [];
    const unreachable = await T(page, 'error.pellar_unreachable');
    for (let i = 0; i < count; i += 1) {
      await sections.nth(i).click();
      await page.waitForLoadState('networkidle');
      await page.waitForTimeout(200);
      const errors = (await page.locator('.pane p.error').allInnerTexts()).filter((e) => e !== unreachable);
      if (errors.length) failures.push(`${await sections.nth(i).innerText()}: ${errors.join(' / ')}`);
      await h.shot(page, `settings-${new URL(page.url()).searchParams.get('section')}`);
    }
    check(failures.length === 0, `no section shows an error:\n  ${failures.join('\n  ')}`);
    check(h.shots === names.length + count, `a screenshot of every view (${h.shots})`);
  },

  // Every list view shows the rows of its route: a guild peer added in the
  // browser is listed at once, as are an account, a ban, an online user, a
  // channel and a linked server. The lists' answers are kept as the
  // recordings the decoders' unit tests read.
  async 'list-views'(h) {
    h.strictRequests();
    const client = h.client();
    check((await client.ask('login boss bosspass1')) === 'ok', 'boss logs in');
    check((await client.ask('send 400 #lobby')) === 'sent', 'boss joins #lobby');
    const page = await h.page();
    await page.goto(`${h.origin}/admin/guild`);
    await settled(page);
    await (await button(page, 'control.add')).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name=peer-host]').fill('peer.example.net');
    await dialog.locator('input[name=peer-port]').fill('8899');
    await dialog.locator('input[name=peer-key]').fill('00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff');
    await dialog.locator('input[name=peer-comment]').fill('the east peer');
    await dialog.locator('button[type=submit]').click();
    await dialog.waitFor({ state: 'detached' });
    const peers = page.getByRole('table', { name: either('views.guild') });
    await peers.getByRole('cell', { name: 'peer.example.net', exact: true }).waitFor({ timeout: 10000 });
    check((await peers.innerText()).includes('the east peer'), 'the peer\'s comment is listed');
    check(!(await peers.innerText()).includes('{'), 'no cell shows a raw document');
    await h.shot(page, 'guild');

    const made = await page.evaluate(async () => {
      const post = async (path, body) => {
        const r = await fetch(`/api/v1/admin/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        return r.ok ? '' : `${path} ${r.status} ${await r.text()}`;
      };
      return [
        await post('users/registered', { username: 'dave', password: 'davepass1', level: 2 }),
        await post('bans', { username: 'mallory', reason: 'spam' }),
        await post('linked-servers', { hostname: 'hub.example.net', port: 8888, enabled: false, password: 'link-pass-1' }),
        await post('channels/registered', { name: '#staff', topic: 'staff only', private: false, minLevel: 'moderator', memberLimit: 20 }),
      ].filter(Boolean);
    });
    check(made.length === 0, `the rows are made: ${made.join('; ')}`);

    // An access rule added in the browser with each of its action words.
    await page.goto(`${h.origin}/admin/settings?section=access-rules`);
    await settled(page);
    const rules = page.getByRole('table', { name: either('settings.accessRules') });
    for (const [value, action] of [['192.0.2.0/24', 'deny-bad-auth'], ['198.51.100.7', 'deny-always']]) {
      await page.fill('input[name=rule-value]', value);
      await page.selectOption('select[name=rule-action]', action);
      await (await button(page, 'control.add')).click();
      await rules.getByRole('cell', { name: value, exact: true }).waitFor({ timeout: 10000 });
      await rules.getByRole('cell', { name: await T(page, `settings.ruleAction.${action}`), exact: true }).first().waitFor();
    }
    // The kind the server read the value as, by name.
    await rules.getByRole('cell', { name: await T(page, 'settings.ruleKind.cidr'), exact: true }).waitFor();
    await page.goto(`${h.origin}/admin/guild`);
    await settled(page);
    for (const [view, text] of [['views.registeredUsers', 'dave'], ['views.banList', 'mallory'], ['views.onlineUsers', 'boss'],
      ['views.channels', '#lobby'], ['views.linkServers', 'hub.example.net']]) {
      await (await nav(page, view)).click();
      const table = page.getByRole('table', { name: either(view) });
      await table.getByRole('cell', { name: text, exact: true }).waitFor({ timeout: 10000 });
      check(!(await table.innerText()).includes('{"'), `${view}: no cell shows a raw document`);
    }
    await h.shot(page, 'lists');

    // A registered channel's form starts from the stored channel: saving it
    // unchanged keeps its required level.
    await (await nav(page, 'views.channels')).click();
    const staff = page.getByRole('row').filter({ has: page.getByRole('cell', { name: '#staff', exact: true }) });
    await (await button(page, 'management.details', staff)).click();
    const channel = page.getByRole('dialog');
    check((await channel.locator('select').first().inputValue()) === 'moderator', 'the channel form shows the stored level');
    await channel.getByRole('button', { name: either('control.close') }).click();

    // The lists, and every settings page the editor writes back (the
    // settings' unit tests check that each form starts from what is stored).
    const here = dirname(fileURLToPath(import.meta.url));
    const settingsPaths = [...readFileSync(join(here, '../../src/core/request-docs.ts'), 'utf8').matchAll(/^ {2}'(\/api\/v1\/[^'{]+)':/gm)]
      .map((m) => m[1]).filter((p) => /^\/api\/v1\/(?:admin\/)?settings\/|^\/api\/v1\/admin\/(?:admin-https|link-settings|startup-registration)$/.test(p));
    for (const [file, routes] of [['lists', LIST_ROUTES.map((r) => `/api/v1/admin/${r}`)], ['settings', settingsPaths]]) {
      const answers = await page.evaluate(async (list) => {
        const out = {};
        for (const r of list) {
          const answer = await fetch(r, { cache: 'no-store' });
          if (answer.ok) out[r] = await answer.json();
        }
        return out;
      }, routes);
      const recorded = join(here, `../unit/core/answers/${file}.json`);
      if (process.env.BRELLIX_RECORD_ANSWERS) {
        writeFileSync(recorded, `${JSON.stringify(answers, null, 2)}\n`);
        console.log(`flow list-views: the answers are recorded in ${recorded}`);
      }
      const kept = JSON.parse(readFileSync(recorded, 'utf8'));
      const differ = [...new Set([...Object.keys(answers), ...Object.keys(kept)])].filter((r) => !sameShape(answers[r], kept[r]));
      check(differ.length === 0, `the recorded answers match the server's (record again with BRELLIX_RECORD_ANSWERS=1): ${differ.join(', ')}`);
    }
  },

  // A password the server generates for a new account is shown once, with a
  // copy button, and logs the account in.
  async 'generated-password'(h) {
    h.strictRequests();
    const page = await h.page();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.origin });
    await page.goto(`${h.origin}/admin/settings?section=generated-password`);
    await settled(page);
    await page.waitForFunction(() => document.querySelector('form.settings-form button[type=submit]')?.disabled === false);
    await page.check('input[name=enabled]');
    await (await button(page, 'control.save')).click();
    await page.getByText(await T(page, 'settings.saved')).waitFor();

    await page.goto(`${h.origin}/admin/users/registered`);
    await settled(page);
    await (await button(page, 'management.create')).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name=new-username]').fill('erin');
    await dialog.locator('button[type=submit]').click();
    const shown = page.getByTestId('generated-password');
    await shown.waitFor({ timeout: 10000 });
    const password = (await shown.innerText()).trim();
    check(password.length > 0, 'the generated password is shown');
    check((await dialog.innerText()).includes(await T(page, 'management.generatedPasswordOnce')), 'the dialog says it is shown once');
    await h.shot(page, 'generated');
    await (await button(page, 'management.copy', dialog)).click();
    await dialog.getByText(await T(page, 'management.copied')).waitFor();
    check((await page.evaluate(() => navigator.clipboard.readText())) === password, 'the copy button copies the password');
    await (await button(page, 'control.close', dialog)).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('cell', { name: 'erin', exact: true }).waitFor();
    const client = h.client();
    check((await client.ask(`login erin ${password}`)) === 'ok', 'the shown password logs the account in');
  },

  // Each user action's dialog offers only what the action takes: a reason
  // for the two bans, a level for setting the level; disconnect, register
  // and the registered accounts' toggles go through.
  async 'user-actions'(h) {
    h.strictRequests();
    const page = await h.page();
    await page.goto(`${h.origin}/admin/users/online`);
    await settled(page);
    const setup = await page.evaluate(async () => {
      const errors = [];
      for (const username of ['frank', 'gina']) {
        const r = await fetch('/api/v1/admin/users/registered', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ username, password: `${username}pass1`, level: 1 }) });
        if (!r.ok) errors.push(`${username} ${r.status}`);
      }
      // The guest of the register action logs in unregistered.
      const read = await fetch('/api/v1/admin/settings/login');
      const doc = await read.json();
      const body = Object.fromEntries(['allowTwoByteUsername', 'multiLoginEnabled', 'unregisteredLevel', 'commonPasswordEnabled'].map((k) => [k, doc[k]]));
      const written = await fetch('/api/v1/admin/settings/login', { method: 'PUT',
        headers: { 'Content-Type': 'application/json', 'If-Match': read.headers.get('ETag') ?? `"${doc.revision}"` },
        body: JSON.stringify({ ...body, allowUnregistered: true, commonPassword: '' }) });
      if (!written.ok) errors.push(`login settings ${written.status}`);
      return errors;
    });
    check(setup.length === 0, `the accounts and settings are made: ${setup.join(', ')}`);
    const frank = h.client();
    check((await frank.ask('login frank frankpass1')) === 'ok', 'frank logs in');
    const gina = h.client();
    check((await gina.ask('login gina ginapass1')) === 'ok', 'gina logs in');
    const guest = h.client();
    check((await guest.ask('login henry henrypass1')) === 'ok', 'henry logs in unregistered');

    const act = (name, action, expect) => userAction(page, name, action, expect);
    await act('frank', 'disconnect', {});
    check((await frank.ask('closed 5')) === 'closed', 'the disconnected client is cut');
    await act('henry', 'register', {});
    await act('gina', 'setLevel', { level: true });
    await act('gina', 'idBan', { reason: true });
    check((await gina.ask('closed 5')) === 'closed', 'the banned client is cut');
    await h.shot(page, 'online-actions');

    await (await nav(page, 'views.registeredUsers')).click();
    await act('frank', 'toggleMuzzle', {});
    await act('frank', 'delete', {});
  },
};

// What a flow needs running before the server starts, and the settings the
// server gets for it.
const before = {
  // The dynamic-DNS flow talks to the fake service instead of the real one.
  async pellar(h) {
    return {
      env: await startFakePellar(h, [
        '--issue', 'myhost.example.net',
        '--reply', 'GET', '/api/v1/hosts', '200',
        '{"hosts":[{"fqdn":"myhost.example.net","hostname":"myhost","ipv4":null,"status":"active","certificate":null}],"limit":5}',
        '--reply', 'GET', '/api/ip', '200', '{"ip":"198.51.99.1"}',
        '--reply', 'GET', '/nic/update', '200', 'good 198.51.99.1',
      ]),
    };
  },
  // The fake service also answers the update check here; both outward
  // settings are switched back on for it, and the first checks come early.
  async reachability(h) {
    const env = await startFakePellar(h, [
      '--reply', 'GET', '/api/ip', '200', '{"ip":"198.51.99.1"}',
      '--reply', 'GET', '/check', '200', '{"latest":{"version":"9.9.9","released":"2026-12-01","notes":"from the fake"}}',
    ]);
    return {
      env: {
        ...env, BRELLIX_PELLAR_OFFLINE: undefined, BRELLIX_UPDATE_CHECK_OFFLINE: undefined,
        BRELLIX_TEST_START_DELAY_SECONDS: String(FIRST_CHECK_SECONDS),
      },
    };
  },
  // The events socket pings every KEEPALIVE_MS.
  async 'idle-socket'() {
    return { env: { BRELLIX_TEST_EVENTS_KEEPALIVE_MS: String(KEEPALIVE_MS) } };
  },
};

const name = process.argv[2];
const flow = flows[name];
if (!flow) {
  console.error(`unknown flow ${name}; flows: ${Object.keys(flows).join(', ')}`);
  process.exit(2);
}
const harness = new Harness(name);
let failed = null;
try {
  await harness.start(before[name] ? await before[name](harness) : {});
  await flow(harness);
} catch (error) {
  failed = error;
}
await harness.finish();
if (failed || harness.problems.length) {
  if (failed) console.error(`flow ${name}: ${failed.stack ?? failed}`);
  for (const p of harness.problems) console.error(`flow ${name}: ${p}`);
  if (harness.serverLog) console.error(`server log:\n${harness.serverLog.slice(-4000)}`);
  console.log(`0 passed, 1 failed`);
  process.exit(1);
}
console.log(`flow ${name}: screenshots in ${harness.artifacts}`);
console.log('1 passed, 0 failed');
