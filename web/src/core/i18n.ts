// Interface texts: the built-in English and Japanese tables, an optional
// language pack from the server, and the `{name}` placeholder rule: a text
// renders only when its placeholder set equals the parameter names exactly;
// otherwise the English text is tried, and at last the key itself.
import en from '../locales/en.json';
import ja from '../locales/ja.json';

export type Texts = Readonly<Record<string, string>>;
export type Params = Readonly<Record<string, string | number | bigint>>;

export const builtinTexts: Readonly<Record<'en' | 'ja', Texts>> = { en, ja };

export function extractPlaceholders(text: string): Set<string> {
  const names = new Set<string>();
  let at = 0;
  for (;;) {
    const open = text.indexOf('{', at);
    if (open < 0) break;
    const close = text.indexOf('}', open + 1);
    if (close < 0) break;
    const name = text.slice(open + 1, close);
    if (name.length > 0 && !name.includes('{')) names.add(name);
    at = close + 1;
  }
  return names;
}

export function substitute(text: string, params: Params): string | null {
  const names = extractPlaceholders(text);
  const keys = Object.keys(params);
  if (keys.length !== names.size) return null;
  for (const n of names) if (!Object.hasOwn(params, n)) return null;
  let out = '';
  let at = 0;
  for (;;) {
    const open = text.indexOf('{', at);
    if (open < 0) break;
    const close = text.indexOf('}', open + 1);
    if (close < 0) break;
    out += text.slice(at, open);
    const name = text.slice(open + 1, close);
    if (name.length > 0 && !name.includes('{') && Object.hasOwn(params, name)) out += String(params[name]);
    else out += text.slice(open, close + 1);
    at = close + 1;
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
