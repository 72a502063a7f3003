import { describe, expect, it } from 'vitest';

import { browserLocale, extractPlaceholders, substitute, Translator } from '../../../src/core/i18n';

describe('placeholder rendering', () => {
  it.each([
    // text, params, result (null: the text does not render with these params)
    ['{a} and {a}', { a: 'x' }, 'x and x'],
    ['plain', {}, 'plain'],
    ['plain', { a: '1' }, null],
    ['{a}{b}', { a: '1' }, null],
    ['{}', {}, '{}'],
    ['{a{b}', {}, '{a{b}'],
    ['open { and rest', {}, 'open { and rest'],
    ['{a} {b', { a: '{b}' }, '{b} {b'],
    ['{x} of {y}', { x: 1, y: 10n }, '1 of 10'],
  ] as const)('%s with %o', (text, params, result) => {
    expect(substitute(text, params)).toBe(result);
  });

  it('finds the placeholder set as the scan defines it', () => {
    expect([...extractPlaceholders('{a}{}{b}{a}{c{d}')]).toEqual(['a', 'b']);
  });

  it('falls back from a pack to English and then to the key', () => {
    const tr = new Translator('fr', { 'auth.login': 'Connexion', 'table.total': 'Total {wrong}' });
    expect(tr.t('auth.login')).toBe('Connexion');
    expect(tr.t('auth.logout')).toBe('Log out');
    expect(tr.t('table.total', { count: 3 })).toBe('3 in total');
    expect(tr.t('no.such.key')).toBe('no.such.key');
    expect(new Translator('ja').t('table.total', { bad: 1 })).toBe('table.total');
  });

  it.each([
    [['ja-JP'], 'ja'],
    [['ja_JP'], 'ja'],
    [['JA'], 'ja'],
    [['jam'], 'en'],
    [['en-US', 'ja'], 'en'],
    [[], 'en'],
  ])('the login form language of %o is %s', (languages, locale) => {
    expect(browserLocale(languages)).toBe(locale);
  });
});
