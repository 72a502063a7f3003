// The browser flows against the fake outside services: the dynamic-DNS
// link and administration HTTPS, and the reachability and update checks.

import { check, startFakePellar } from './harness.mjs';
import { T, either, button, settled } from './page-steps.mjs';

// The reachability flow's server runs its first external-address detection
// and update check this long after its start (the test knob; normally 30 s):
// time enough for the flow to save the update endpoint first. The save
// comes about 2 s after the start on an idle machine; with four flows held
// to two loaded cores, under 3.5 s, and under 5 s against the
// ThreadSanitizer server (Chromium's start and the first page are most of
// it).
const FIRST_CHECK_SECONDS = 8;
// How long the flow waits for both results after the first check is due.
const FIRST_CHECK_LIMIT_MS = 30000;

export const flows = {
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
    check((await panes.innerText()).includes(await T(page, 'state.pellar')), 'the address came from the service, by its name');
    await h.shot(page, 'external-address');
    check((await panes.innerText()).includes('198.51.99.1'), 'the server-name check names the external address');
    await (await button(page, 'settings.portVerification')).click();
    await panes.locator('.action dl.doc').waitFor();
    check((await panes.locator('.action').innerText()).includes(await T(page, 'state.pellar')), 'the verification asked the service, by its name');
    await h.shot(page, 'port-verification');

    await page.goto(`${h.origin}/admin/operations`);
    await settled(page);
    await page.getByText('9.9.9').waitFor();
    check((await page.locator('.screen').innerText()).includes('from the fake'), 'the notes are shown as text');
    await h.shot(page, 'update-notice');
  },
};

// What a flow needs running before the server starts, and the settings the
// server gets for it.
export const before = {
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
};
