// The browser flows that visit every view: each view and settings section
// shown without an error, and every list view showing its route's rows.

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { check } from './harness.mjs';
import { T, either, button, nav, settled, apiRequests, openSection, openView, rawNames } from './page-steps.mjs';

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

export const flows = {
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
    const requests = apiRequests(page);
    const failures = [];
    const raw = [];
    let views = 0;
    let sectionCount = 0;
    // Once in the server's first language, once in English.
    for (const locale of ['ja', 'en']) {
      if (locale === 'en') {
        const put = await page.evaluate(async () => {
          const stored = await fetch('/api/v1/settings/ui-locale', { cache: 'no-store' });
          return (await fetch('/api/v1/settings/ui-locale', {
            method: 'PUT', body: JSON.stringify({ locale: 'en' }),
            headers: { 'Content-Type': 'application/json', 'If-Match': stored.headers.get('etag') ?? '' },
          })).status;
        });
        check(put < 300, `the interface is switched to English (${put})`);
      }
      await page.goto(`${h.origin}/admin/operations`);
      await settled(page);
      await page.waitForFunction((l) => document.documentElement.lang === l, locale);
      await page.locator('[data-kpi=online]').waitFor({ timeout: 15000 });
      const links = page.getByRole('navigation', { name: await T(page, 'nav.label') }).getByRole('link');
      const names = await links.allInnerTexts();
      views = names.length;
      for (let i = 0; i < names.length; i += 1) {
        await openView(page, links.nth(i), requests);
        const view = new URL(page.url()).pathname.split('/').pop();
        for (const r of await rawNames(page)) raw.push(`${locale} ${view}: ${r}`);
        await h.shot(page, `${locale}-view-${view}`);
      }
      const sections = page.getByRole('navigation', { name: await T(page, 'settings.sections') }).getByRole('button');
      sectionCount = await sections.count();
      const unreachable = await T(page, 'error.pellar_unreachable');
      for (let i = 0; i < sectionCount; i += 1) {
        await openSection(page, sections.nth(i), requests);
        const errors = (await page.locator('.pane p.error').allInnerTexts()).filter((e) => e !== unreachable);
        if (errors.length) failures.push(`${await sections.nth(i).innerText()}: ${errors.join(' / ')}`);
        const section = new URL(page.url()).searchParams.get('section');
        for (const r of await rawNames(page)) raw.push(`${locale} ${section}: ${r}`);
        await h.shot(page, `${locale}-settings-${section}`);
      }
    }
    check(failures.length === 0, `no section shows an error:\n  ${failures.join('\n  ')}`);
    check(raw.length === 0, `no view shows a name or value of the API:\n  ${raw.join('\n  ')}`);
    check(h.shots === 2 * (views + sectionCount), `a screenshot of every view in both languages (${h.shots})`);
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
};
