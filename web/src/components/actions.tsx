// Action helpers shared by the list views: a confirmed request whose
// outcome (per-name results included) is shown to the operator.
import { useState } from 'preact/hooks';

import { describeFailure, paths, type ApiResult } from '../core/api';
import { isObject, type Json } from '../core/json';
import { useApp } from './context';
import { useResource } from './resource';
import { readableDuration } from './ui';

export interface Outcome {
  ok: boolean;
  text: string;
}

export function useOutcome() {
  const { tr } = useApp();
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  // `names`: what to call a result's id by (an account's name for its id).
  const report = (r: ApiResult, names?: ReadonlyMap<string, string>) => {
    if (!r.ok) {
      setOutcome({ ok: false, text: describeFailure((k, p) => tr.t(k, p), r.failure) });
      return false;
    }
    const results = isObject(r.data) && Array.isArray(r.data.results) ? r.data.results : null;
    if (results) {
      const nameOf = (x: { [key: string]: Json }) => (typeof x.id === 'string' ? names?.get(x.id) : undefined) ?? String(x.name ?? x.id ?? '');
      const words = results.filter(isObject).map((x) => `${nameOf(x)}: ${resultWord(tr, x.result)}`);
      setOutcome({ ok: results.every((x) => isObject(x) && x.result === 'ok'), text: words.join(' · ') });
    } else if (isObject(r.data) && r.data.restartRequired === true) {
      setOutcome({ ok: true, text: tr.t('settings.restartRequired') });
    } else {
      setOutcome({ ok: true, text: tr.t('control.done') });
    }
    return true;
  };
  const view = outcome ? (
    <p class={outcome.ok ? 'notice' : 'error'} role={outcome.ok ? 'status' : 'alert'}>
      {outcome.text}
    </p>
  ) : null;
  return { report, view, setOutcome };
}

export function resultWord(tr: { t: (k: string) => string }, word: Json | undefined): string {
  if (typeof word !== 'string') return '';
  const key = `result.${word}`;
  const t = tr.t(key);
  return t === key ? word : t;
}

// The length of a ban made without a duration, from the ban settings, in
// words; before they have arrived (or where they cannot be read), that the
// server's default applies. `fixed`: the dialog has no duration field (the
// user actions ban for the default length), so it says only how long.
export function DefaultBanLength({ fixed = false }: { fixed?: boolean }) {
  const { api, tr } = useApp();
  const { data } = useResource(() => api.get(paths.family('ban')), []);
  const seconds = isObject(data) && typeof data.defaultBanTimeoutSecs === 'number' ? data.defaultBanTimeoutSecs : null;
  return <p class="muted" data-testid="ban-duration-preview">{defaultBanText(tr, seconds, fixed)}</p>;
}

type Words = { t: (k: string, p?: Record<string, string | number>) => string };

export function banLengthText(tr: Words, seconds: number | bigint): string {
  if (Number(seconds) === 0) return tr.t('management.ban.never');
  return readableDuration(tr, seconds, 'seconds') ?? tr.t('settings.duration.seconds', { count: String(seconds) });
}

export function defaultBanText(tr: Words, seconds: number | null, fixed = false): string {
  if (fixed) {
    return seconds === null ? tr.t('management.ban.fixedServerDefault') : tr.t('management.ban.fixedLasts', { duration: banLengthText(tr, seconds) });
  }
  return seconds === null ? tr.t('management.ban.serverDefault') : tr.t('management.ban.lastsDefault', { duration: banLengthText(tr, seconds) });
}
