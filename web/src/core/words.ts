// The words of the API's closed sets as the interface shows them: a state,
// an end reason or a kind the server writes as a word is shown by its text
// in the interface's language, and a word the tables do not know as it is.
// Link speeds come as OpenNap's codes and are shown by their names.
import type { Json } from './json';

type Tr = { t: (key: string, params?: Record<string, string | number | bigint>) => string; has: (key: string) => boolean };

export function stateWord(tr: Tr, v: Json | undefined): string | null {
  if (typeof v !== 'string' || !/^[a-z][a-z0-9_-]*$/.test(v)) return null;
  const key = `state.${v}`;
  return tr.has(key) ? tr.t(key) : null;
}

// The OpenNap link-speed names by code; 0 and any code past 10 read "Unknown".
const SPEEDS = ['', '14.4', '28.8', '33.6', '56K', 'ISDN-64K', 'ISDN-128K', 'Cable', 'DSL', 'T1', 'T3'];
export function speedName(tr: Tr, code: Json | undefined): string {
  const n = typeof code === 'number' ? code : typeof code === 'bigint' ? Number(code) : NaN;
  return Number.isInteger(n) && n >= 1 && n <= 10 ? SPEEDS[n]! : tr.t('speed.unknown');
}
