// A read-only rendering of any JSON document as nested definition lists:
// used for status and report documents whose members the interface shows
// as they come. Everything is rendered as text.
import type { Json } from '../core/json';
import { isObject } from '../core/json';
import { cellText, durationUnit, ErrorText, plainNumberKey, Section } from './ui';
import { useApp } from './context';
import { useResource } from './resource';
import { stateWord } from '../core/words';

// `member`: the name of the member the value belongs to; a port or a
// revision is written ungrouped, a duration with its unit.
export function DocView({ value, depth = 0, member = '' }: { value: Json | undefined; depth?: number; member?: string }) {
  const { tr, status } = useApp();
  if (isObject(value) && depth < 4) {
    const entries = Object.entries(value);
    if (entries.length === 0) return <span class="muted">–</span>;
    return (
      <dl class="doc">
        {entries.map(([k, v]) => (
          <div class="doc-row">
            <dt>{tr.has(`field.${k}`) ? tr.t(`field.${k}`) : k}</dt>
            <dd>
              <DocView value={v} depth={depth + 1} member={k} />
            </dd>
          </div>
        ))}
      </dl>
    );
  }
  if (Array.isArray(value) && value.some((v) => isObject(v)) && depth < 4) {
    return (
      <ol class="doc-list">
        {value.map((v) => (
          <li>
            <DocView value={v} depth={depth + 1} />
          </li>
        ))}
      </ol>
    );
  }
  const text = stateWord(tr, value) ?? cellText(value, tr.intlLocale, status.serverTimezone, plainNumberKey(member));
  const unit = typeof value === 'number' || typeof value === 'bigint' ? durationUnit(member) : null;
  return <span>{unit ? `${text} ${tr.t(`unit.${unit}`)}` : text}</span>;
}

// A panel showing one GET document; an absent family says it is not
// available on this server. `states`: refusals that are a normal state of
// the document (an unlinked account's hosts), each with what the panel
// says instead of an error.
export function DocPanel({ path, title, states }: { path: string; title: string; states?: Readonly<Record<string, string>> }) {
  const { api, tr, authEpoch } = useApp();
  const { data, failure } = useResource(() => api.get(path), [path, authEpoch]);
  return (
    <Section title={title}>
      {failure?.code && states?.[failure.code] !== undefined ? (
        <p class="muted" role="status">{states[failure.code]}</p>
      ) : failure?.status === 404 ? (
        <p class="muted">{tr.t('error.notAvailable')}</p>
      ) : (
        <ErrorText failure={failure} />
      )}
      {data !== undefined ? (typeof data === 'string' ? <pre>{data}</pre> : <DocView value={data} />) : null}
    </Section>
  );
}
