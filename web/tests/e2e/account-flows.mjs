// The browser flows of the accounts: the first login and the administration
// password, accounts made in the browser, bans and their lifts, the user
// actions, and a new operator's first hour.

import { check } from './harness.mjs';
import { T, either, button, nav, settled, login, userAction, rawNames } from './page-steps.mjs';
import en from '../../src/locales/en.json' with { type: 'json' };

export const flows = {
  // First run without a password; a password set in a second tab sends
  // the first back to the login, after which its open dialog still holds
  // what was typed; then log in (wrong, then right) by keyboard only and
  // log out.
  async 'first-run-login'(h) {
    h.strictRequests();
    // The first tab's request after the password was set in the second, and
    // the wrong password, are refused.
    h.expectFailure(/^POST \/api\/v1\/admin\/users\/registered 401$/);
    // The list reads itself again every few seconds: that read may be the
    // first tab's request to be refused.
    h.expectFailure(/^GET \/api\/v1\/admin\/users\/registered 401$/);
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
    if ((await page.locator('form.login').count()) === 0) await dialog.locator('button[type=submit]').click();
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
    // The ban's length is said before it is made: the default of 31 days
    // (the dialog has no duration field, so it says no more).
    const lasts = await T(page, 'management.ban.fixedLasts', { duration: await T(page, 'settings.duration.days', { count: 31 }) });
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

    // Nothing on any page shows a name or a value of the API.
    const clean = async (where) => {
      const raw = await rawNames(page);
      check(raw.length === 0, `${where} shows no name or value of the API:\n  ${raw.join('\n  ')}`);
    };

    // The operator reads the page in English from the first minute.
    await page.goto(`${h.origin}/admin/settings?section=ui-locale`);
    await page.selectOption('select[name=ui-locale]', 'en');
    await (await button(page, 'control.save')).click();
    await page.getByRole('navigation').getByRole('link', { name: en['views.operations'], exact: true }).waitFor();
    await clean('the interface-language section');

    // scripts/run switches the dynamic-DNS link off, as this server is: the
    // page says so as a state, with no error and no request to the service.
    await page.goto(`${h.origin}/admin/settings?section=dynamic-dns`);
    await page.getByRole('status').filter({ hasText: en['settings.dynamicDnsOffline'] }).waitFor();
    await settled(page);
    check((await page.locator('.pane p.error').count()) === 0, 'the dynamic-DNS page shows no error for a link switched off');
    await clean('the dynamic-DNS section');

    await openSettings('admin-access');
    await clean('the administration access section');
    await page.check('input[name=passwordEnabled]');
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'first-hour-pass');
    await saveSettings();
    await page.goto(`${h.origin}/admin/settings?section=admin-access`);
    await page.locator('form.login').waitFor();
    await login(page, 'admin', 'first-hour-pass');
    await page.locator('form.login').waitFor({ state: 'detached' });
    await openSettings('admin-access');
    // "Local network" without an HTTPS certificate: the server takes it but
    // still refuses other computers, and the page says so before and after
    // the save, never a bare "Saved.".
    await page.selectOption('select[name=exposure]', 'lan');
    const warning = page.getByTestId('settings-warning');
    await warning.waitFor();
    check((await warning.innerText()).includes(en['choice.exposure.lan']), `the page warns before the save (${await warning.innerText()})`);
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/v1/admin/settings/admin-access');
    await (await button(page, 'control.save', page.locator('form.settings-form'))).click();
    const saved = page.locator('form.settings-form p.notice');
    await saved.waitFor();
    check((await saved.innerText()) !== en['settings.saved'], `a refused setting is not answered "Saved." (${await saved.innerText()})`);
    check(await warning.isVisible(), 'the warning stays after the save');
    await clean('admin-access-refused');
    await h.shot(page, 'admin-access-refused');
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
    await clean('admin-access');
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
    await clean('generated-password');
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
    await clean('level');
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
    // The first start's texts, still as it stored them in Japanese, follow.
    const firstStart = await page.evaluate(async () => {
      const read = async (family) => (await fetch(`/api/v1/admin/settings/${family}`, { cache: 'no-store' })).json();
      const [consent, channel] = [await read('consent'), await read('channel')];
      return { phrase: consent.acceptPhrase, body: consent.body, alias: channel.inviteAlias };
    });
    check(firstStart.phrase === 'I agree' && firstStart.body.startsWith('Please agree') && firstStart.alias !== '招待',
      `the untouched first-start texts are English now (${JSON.stringify(firstStart)})`);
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
    await clean('guild-peer');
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
    await clean('ban');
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
    await page.locator('ol.log > li').first().waitFor({ timeout: 15000 });
    await clean('dashboard-moving');
    await h.shot(page, 'dashboard-moving');

    // A disconnect offers no reason; a ban takes one.
    await page.goto(`${h.origin}/admin/users/online`);
    await settled(page);
    await userAction(page, 'erin', 'disconnect', {});
    check((await clients[0].ask('closed 5')) === 'closed', 'the disconnected client is cut');
    await userAction(page, 'boss', 'idBan', { reason: true });
    check((await clients[1].ask('closed 5')) === 'closed', 'the banned client is cut');
    await clean('disconnected');
    await h.shot(page, 'disconnected');
  },
};

// Settings the server of a flow gets for it.
export const before = {
  // The first hour runs as scripts/run starts the server: the dynamic-DNS
  // link switched off by configuration.
  async 'first-hour'() {
    return { env: { BRELLIX_PELLAR_OFFLINE: '1' } };
  },
};
