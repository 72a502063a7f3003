import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

import en from '../../src/locales/en.json';
import ja from '../../src/locales/ja.json';
import { settingsFamilies } from '../../src/core/api';
import { ACTIVITY_COUNTER_KEYS, KPI_CHARTS } from '../../src/core/kpi';
import { extractPlaceholders } from '../../src/core/i18n';
import { DEFAULT_ROUTES } from '../../src/core/status';
import { RULE_ACTIONS } from '../../src/screens/settings';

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

  it('has a text for every key the sources name literally', () => {
    // Keys passed to t() directly, and keys held in tables of labels (any
    // quoted text that starts with a group of the tables, such as
    // 'management.link.host').
    const groups = new Set(Object.keys(en).map((k) => k.split('.')[0]!));
    const missing = new Set<string>();
    for (const file of sources(srcDir)) {
      const source = readFileSync(file, 'utf8');
      const named = [
        ...[...source.matchAll(/\bt\('([a-zA-Z0-9_.-]+)'/g)].map((m) => m[1]!),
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
      ...DEFAULT_ROUTES.map((r) => r.labelKey),
      ...RULE_ACTIONS.map((a) => `settings.ruleAction.${a}`),
      ...ACTIVITY_COUNTER_KEYS.map((k) => `kpi.counter.${k}`),
      ...KPI_CHARTS.map((c) => `kpi.series.${c.id}`),
      'views.chat', 'views.settings',
      // The texts the server itself renders from these documents.
      'tray.tooltip', 'tray.exit', 'locale.nativeName', 'settings.section.connection', 'settings.pellarLink.updateNow',
      'protocolLanguage.templateHeader',
    ];
    expect(keys.filter((k) => !(k in en))).toEqual([]);
    expect((en as Record<string, string>)['locale.nativeName']).toBe('English');
    expect((ja as Record<string, string>)['locale.nativeName']).toBe('日本語');
  });
});
