// The page steps the browser flows share: texts in the page's language,
// controls by their name in either language, the settled signed-in layout,
// a view and a settings section read to the end, the login form and a user
// action.

import en from '../../src/locales/en.json' with { type: 'json' };
import ja from '../../src/locales/ja.json' with { type: 'json' };
import { check } from './harness.mjs';

// The text of a key in the language the page shows now.
export async function T(page, key, params = {}) {
  const lang = await page.evaluate(() => document.documentElement.lang);
  let text = (lang === 'ja' ? ja : en)[key] ?? key;
  for (const [k, v] of Object.entries(params)) text = text.replaceAll(`{${k}}`, String(v));
  return text;
}
// A control's name in either language: the interface switches to the
// server's own language once a login or a status answer arrives, so a name
// read from the page a moment earlier may already be out of date.
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
export const either = (key) => new RegExp(`^(?:${escape(en[key] ?? key)}|${escape(ja[key] ?? key)})$`);
export const button = async (page, key, scope) => (scope ?? page).getByRole('button', { name: either(key) });
export const nav = async (page, key) => page.getByRole('navigation').getByRole('link', { name: either(key) });

// Waits until the page shows the signed-in layout in its settled language,
// so that texts read through T() afterwards match what is on screen.
export async function settled(page) {
  const link = await nav(page, 'views.operations');
  await link.waitFor();
  const lang = (await link.innerText()) === ja['views.operations'] ? 'ja' : 'en';
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}

// The page's API requests: how many have started, and how many have not
// answered yet (an answer of any status, or a failure, ends one).
export function apiRequests(page) {
  const counts = { started: 0, open: 0 };
  const api = (r) => new URL(r.url()).pathname.startsWith('/api/');
  page.on('request', (r) => { if (api(r)) { counts.started += 1; counts.open += 1; } });
  const ended = (r) => { if (api(r)) counts.open -= 1; };
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return counts;
}

// A view or a settings section asks for its documents once it shows: this
// long at most (one that asks nothing is read after it).
const SECTION_ASKS_MS = 300;
// The bound on a view's or a section's answers: every form loaded or
// failed, no request open.
const SECTION_LIMIT_MS = 15000;

// Opens a settings section and waits until what it shows is what the server
// answered: the section is current, the requests it made have answered and
// each of its forms holds its document (or its error).
export async function openSection(page, section, requests) {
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

// Opens a view from the navigation and waits until it shows what the server
// answered: its link is current, its module has loaded (no loading line in
// the main pane) and the requests it made have answered.
export async function openView(page, link, requests) {
  await link.click();
  await page.waitForFunction((l) => l.getAttribute('aria-current') === 'page', await link.elementHandle());
  const before = requests.started;
  const loading = new RegExp(`^(?:${escape(en['start.loading'])}|${escape(ja['start.loading'])})$`);
  await page.locator('main p[role=status]').filter({ hasText: loading }).waitFor({ state: 'detached', timeout: SECTION_LIMIT_MS });
  const asking = Date.now() + SECTION_ASKS_MS;
  while (requests.started === before && Date.now() < asking) await new Promise((r) => setTimeout(r, 5));
  const bound = Date.now() + SECTION_LIMIT_MS;
  while (requests.open > 0 && Date.now() < bound) await new Promise((r) => setTimeout(r, 5));
  check(requests.open <= 0, `the view's requests answered within ${SECTION_LIMIT_MS} ms`);
}

export async function login(page, user, password) {
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.press('input[name=password]', 'Enter');
}

// One action of a list of accounts on the named row: the dialog offers a
// reason only for the bans and a level only for setting the level; the
// action is answered ok for the name and the page says so.
export async function userAction(page, name, action, expect) {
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

// The API's own words as the server writes them: enumeration words and the
// states of listeners, links, guild peers and certificates. Shown as the
// whole text of an element, one of them is a value the page did not word.
const API_WORDS = new Set([
  'ready', 'update', 'listening', 'retrying', 'stopped', 'online', 'offline', 'degraded', 'connecting', 'linked',
  'disconnected', 'unreachable', 'refused', 'lost', 'operator', 'connected', 'waiting', 'idle', 'disabled',
  'state-unavailable', 'pellar', 'upnp', 'none', 'auto', 'max', 'resolve', 'password', 'inbound', 'outbound',
  'info', 'warning', 'error', 'loopback', 'lan', 'external', 'exact', 'prefix', 'contains', 'block', 'leech', 'ban',
  'mb', 'gb', 'true', 'false', 'null', 'issued', 'missing', 'expired',
]);
// The first parts of the interface's keys and of the operation log's event
// kinds: a dotted name that starts with one is a key shown as it is.
const KEY_GROUPS = new Set([...Object.keys(en).map((k) => k.split('.')[0]),
  'login', 'logout', 'admin', 'guild', 'local2global', 'system', 'server', 'search', 'browse', 'transfer', 'audit']);

// Every text on the page that shows a name or a value of the API rather than
// words: a camel-case or snake-case member name, an interface key or event
// kind, a key=value detail, a JSON document, or an API word on its own. What
// the operator typed (form fields) and texts marked as verbatim are left out.
export async function rawNames(page) {
  return page.evaluate(({ words, groups, texts }) => {
    const found = new Set();
    const camel = /(?<![\w.@/:-])[a-z]+(?:[A-Z][a-z0-9]*)+(?![\w.@/:-])/g;
    const snake = /(?<![\w.@/:-])[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?![\w.@/:-])/g;
    const dotted = /(?<![\w.@/:-])([a-z][a-zA-Z0-9]*)\.[a-z][a-zA-Z0-9_]*(?:\.[a-zA-Z0-9_]+)*(?![\w@/:-])/g;
    const look = (text, where) => {
      const t = text.trim();
      if (!t) return;
      if (words.includes(t)) found.add(`${where}: ${t}`);
      // A label, a column head or a choice is a word of the interface: one
      // lower-case ASCII name there is the API's.
      if (['dt', 'th', 'option', 'figcaption'].includes(where) && /^[a-z][a-zA-Z0-9_-]*$/.test(t) && !texts.includes(t)) {
        found.add(`${where}: ${t}`);
      }
      if (/^[{[]\s*["{]/.test(t)) found.add(`${where}: ${t.slice(0, 60)}`);
      if (/\b[a-zA-Z_]+=\S/.test(t)) found.add(`${where}: ${t.slice(0, 60)}`);
      for (const m of t.matchAll(camel)) found.add(`${where}: ${m[0]}`);
      for (const m of t.matchAll(snake)) found.add(`${where}: ${m[0]}`);
      for (const m of t.matchAll(dotted)) if (groups.includes(m[1])) found.add(`${where}: ${m[0]}`);
    };
    const skip = (el) => el.closest('input, textarea, script, style, [data-verbatim]');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || skip(el) || el.closest('select')) continue;
      if (!el.checkVisibility()) continue;
      look(node.textContent ?? '', el.tagName.toLowerCase());
    }
    for (const option of document.querySelectorAll('select option')) {
      if (!skip(option) && option.closest('select').checkVisibility()) look(option.textContent ?? '', 'option');
    }
    return [...found];
  }, { words: [...API_WORDS], groups: [...KEY_GROUPS], texts: [...new Set([...Object.values(en), ...Object.values(ja)])] });
}
