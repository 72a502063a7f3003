// Interface texts: the built-in English and Japanese tables, an optional
// language pack from the server, and the `{name}` placeholder rule: a text
// renders only when its placeholder set equals the parameter names exactly;
// otherwise the English text is tried, and at last the key itself.
import en from '../locales/en.json';
import ja from '../locales/ja.json';

export type Texts = Readonly<Record<string, string>>;
export type Params = Readonly<Record<string, string | number | bigint>>;

export const builtinTexts: Readonly<Record<'en' | 'ja', Texts>> = { en, ja };

// The brace groups of a text in the order the scan meets them: from each
// "{" to the next "}"; an unmatched "{" ends the scan.
function* braceGroups(text: string): Generator<{ open: number; close: number; name: string }> {
  let at = 0;
  for (;;) {
    const open = text.indexOf('{', at);
    if (open < 0) return;
    const close = text.indexOf('}', open + 1);
    if (close < 0) return;
    yield { open, close, name: text.slice(open + 1, close) };
    at = close + 1;
  }
}

const isPlaceholder = (name: string) => name.length > 0 && !name.includes('{');

export function extractPlaceholders(text: string): Set<string> {
  const names = new Set<string>();
  for (const g of braceGroups(text)) if (isPlaceholder(g.name)) names.add(g.name);
  return names;
}

export function substitute(text: string, params: Params): string | null {
  const names = extractPlaceholders(text);
  if (Object.keys(params).length !== names.size) return null;
  for (const n of names) if (!Object.hasOwn(params, n)) return null;
  let out = '';
  let at = 0;
  for (const g of braceGroups(text)) {
    out += text.slice(at, g.open);
    out += isPlaceholder(g.name) && Object.hasOwn(params, g.name) ? String(params[g.name]) : text.slice(g.open, g.close + 1);
    at = g.close + 1;
  }
  return out + text.slice(at);
}

export class Translator {
  readonly locale: string;
  private readonly primary: Texts | undefined;

  constructor(locale: string, pack?: Texts) {
    this.locale = locale;
    this.primary = locale === 'en' || locale === 'ja' ? builtinTexts[locale] : pack;
  }

  has(key: string): boolean {
    return this.primary?.[key] !== undefined || builtinTexts.en[key] !== undefined;
  }

  t(key: string, params: Params = {}): string {
    const own = this.primary?.[key];
    if (own !== undefined) {
      const r = substitute(own, params);
      if (r !== null) return r;
    }
    const fallback = builtinTexts.en[key];
    if (fallback !== undefined) {
      const r = substitute(fallback, params);
      if (r !== null) return r;
    }
    return key;
  }

  // The Intl locale for numbers and dates: a pack falls back to English.
  get intlLocale(): string {
    return this.locale === 'ja' ? 'ja-JP' : this.locale === 'en' ? 'en' : 'en';
  }
}

// The login form comes before the server's choice is known: Japanese for a
// browser whose first language is Japanese, else English.
export function browserLocale(languages: readonly string[]): 'en' | 'ja' {
  const first = (languages[0] ?? '').trim().replace(/_/g, '-').toLowerCase();
  return first === 'ja' || first.startsWith('ja-') ? 'ja' : 'en';
}
