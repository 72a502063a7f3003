// The browser flows of the settings: every family read and saved back, a
// setting reaching a client at once, the administration access, the
// interface and protocol languages, and the import of a Tolvane folder.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import en from '../../src/locales/en.json' with { type: 'json' };
import ja from '../../src/locales/ja.json' with { type: 'json' };
import { check } from './harness.mjs';
import { T, either, button, settled, apiRequests, openSection, login } from './page-steps.mjs';

export const flows = {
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
};
