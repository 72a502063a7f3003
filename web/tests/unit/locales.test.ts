import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

import en from '../../src/locales/en.json';
import ja from '../../src/locales/ja.json';
import { settingsFamilies } from '../../src/core/api';
import { ACTIVITY_COUNTER_KEYS, KPI_CHARTS } from '../../src/features/operations/kpi';
import { extractPlaceholders, Translator } from '../../src/core/i18n';
import { ROUTES } from '../../src/routes';
import { RULE_ACTIONS, RULE_KINDS } from '../../src/features/settings/settings';
import { requestDocuments } from '../../src/core/request-docs';

const srcDir = join(__dirname, '../../src');
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? sources(p) : /\.(ts|tsx)$/.test(n) ? [p] : [];
  });
}

describe('interface texts', () => {
  it('gives English and Japanese the same keys with the same placeholders', () => {
    expect(Object.keys(ja).sort()).toEqual(Object.keys(en).sort());
    const differing = Object.keys(en).filter((k) => {
      const a = [...extractPlaceholders((en as Record<string, string>)[k]!)].sort();
      const b = [...extractPlaceholders((ja as Record<string, string>)[k]!)].sort();
      return a.join() !== b.join();
    });
    expect(differing).toEqual([]);
  });

  // A text renders with the parameters its own placeholders name; a brace
  // pair the scan takes for a placeholder that no caller can fill (a space,
  // a sign) leaves the page showing the key instead.
  it.each(['en', 'ja'])('renders every %s text without showing its key or leaving a placeholder', (locale) => {
    const table = locale === 'en' ? en : ja;
    const tr = new Translator(locale);
    const failed: string[] = [];
    for (const [key, text] of Object.entries(table as Record<string, string>)) {
      const names = [...extractPlaceholders(text)];
      const params = Object.fromEntries(names.filter((n) => /^[A-Za-z_][A-Za-z0-9_]*$/.test(n)).map((n) => [n, '\u0001']));
      const shown = tr.t(key, params);
      if (shown === key || /\{[A-Za-z_][A-Za-z0-9_]*\}/.test(shown)) failed.push(`${key}: ${shown}`);
    }
    expect(failed).toEqual([]);
  });

  it('has a text for every key the sources name literally', () => {
    // Keys passed to t() directly, and keys held in tables of labels (any
    // quoted text that starts with a group of the tables, such as
    // 'management.link.host').
    const groups = new Set(Object.keys(en).map((k) => k.split('.')[0]!));
    const missing = new Set<string>();
    for (const file of sources(srcDir)) {
      const source = readFileSync(file, 'utf8');
      const named = [
        ...[...source.matchAll(/\b(?:t|has)\((['"`])([a-zA-Z0-9_.-]+)\1/g)].map((m) => m[2]!),
        ...[...source.matchAll(/'([a-z][a-zA-Z]*)\.([a-zA-Z0-9_.-]+)'/g)].filter((m) => groups.has(m[1]!)).map((m) => `${m[1]}.${m[2]}`),
      ];
      for (const key of named) if (!(key in en)) missing.add(`${key} (${file.slice(srcDir.length)})`);
    }
    expect([...missing]).toEqual([]);
  });

  it('has a text for every member of the enumerated sets', () => {
    const keys = [
      ...settingsFamilies.map((f) => `settings.family.${f}`),
      ...[0, 1, 2, 3, 4].map((n) => `level.${n}`),
      ...['connecting', 'open', 'reconnecting', 'stopping', 'closed'].map((s) => `socket.${s}`),
      ...['disconnect', 'toggleMuzzle', 'toggleCloak', 'idBan', 'ipBan', 'setLevel', 'nuke', 'register', 'delete'].map((a) => `management.action.${a}`),
      ...ROUTES.map((r) => r.labelKey),
      ...RULE_ACTIONS.map((a) => `settings.ruleAction.${a}`),
      ...ACTIVITY_COUNTER_KEYS.map((k) => `kpi.counter.${k}`),
      ...KPI_CHARTS.map((c) => `kpi.series.${c.id}`),
      ...RULE_KINDS.map((k) => `settings.ruleKind.${k}`),
      // The texts the server itself renders from these documents.
      'tray.tooltip', 'tray.exit', 'locale.nativeName', 'settings.section.connection', 'settings.pellarLink.updateNow',
      'protocolLanguage.templateHeader',
    ];
    expect(keys.filter((k) => !(k in en))).toEqual([]);
    expect((en as Record<string, string>)['locale.nativeName']).toBe('English');
    expect((ja as Record<string, string>)['locale.nativeName']).toBe('日本語');
  });

  // Every member of every settings page is shown by its label and help,
  // never by its name in the API; its columns, entries and choices as well.
  it('labels every member of the settings pages', () => {
    const pages = Object.keys(requestDocuments).filter((p) =>
      /\/(?:admin\/settings\/[^/{]+|settings\/log-output|admin\/admin-https|admin\/startup-registration|admin\/link-settings)$/.test(p));
    expect(settingsFamilies.filter((f) => !pages.includes(`/api/v1/admin/settings/${f}`))).toEqual([]);
    const wanted: string[] = [];
    for (const path of pages) {
      const page = path.slice(path.lastIndexOf('/') + 1);
      for (const f of requestDocuments[path]!) {
        if (f.hidden) continue;
        const own = `settings.${page}.${f.key}`;
        wanted.push(own, `${own}.help`);
        for (const c of f.columns ?? []) if (c.key) wanted.push(`${own}.${c.key}`);
        for (const s of f.slots ?? []) wanted.push(`${own}.${s}`);
        const last = (key: string) => key.slice(key.lastIndexOf('.') + 1);
        for (const w of f.words ?? []) wanted.push(w === '' ? 'settings.choice.unchanged' : `choice.${last(f.key)}.${w}`);
        for (const c of f.columns ?? []) for (const w of c.words ?? []) wanted.push(`choice.${c.key}.${w}`);
      }
    }
    // The notice modes the log output page offers, as the server lists them.
    for (const mode of ['MBAN', 'MBANCONN', 'SBAN', 'SBANCONN', 'CHANGE', 'KILL', 'LEVEL', 'SERVER', 'MUZZLE', 'WALLOP', 'CLOAK', 'FLOOD',
      'MFRIEND', 'CHANNEL', 'REGISTER', 'VAR', 'PING', 'LEECH']) wanted.push(`noticeMode.${mode}`);
    expect(wanted.filter((k) => !(k in en))).toEqual([]);
    // A label is a text of its own, not the member's name.
    const named = wanted.filter((k) => k.startsWith('settings.') && !k.endsWith('.help'))
      .filter((k) => (en as Record<string, string>)[k] === k.slice(k.lastIndexOf('.') + 1));
    expect(named).toEqual([]);
  });
});
