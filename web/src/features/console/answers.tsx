// What the console's read requests answer, shown with labels: a channel's
// members as a table, a whois as a card of the user, a browse as the list
// of the user's files.
import { isObject, type Json } from '../../core/json';
import { formatCount, formatTime } from '../../core/status';
import { formatBytes } from '../operations/kpi';
import { speedName } from '../../core/words';
import { useApp } from '../../components/context';
import { cellText, readableDuration, str } from '../../components/ui';

export function MembersTable({ doc }: { doc: Json }) {
  const { tr } = useApp();
  const members = isObject(doc) && Array.isArray(doc.members) ? doc.members.filter(isObject) : [];
  const channel = isObject(doc) ? str(doc.channel) : '';
  return (
    <table aria-label={tr.t('chat.membersOf', { channel })} data-testid="console-members">
      <caption>{tr.t('chat.membersOf', { channel })}</caption>
      <thead><tr><th scope="col">{tr.t('chat.member.name')}</th><th scope="col">{tr.t('chat.member.shared')}</th><th scope="col">{tr.t('chat.member.speed')}</th></tr></thead>
      <tbody>
        {members.length === 0 ? <tr><td colSpan={3} class="muted">{tr.t('empty.list')}</td></tr> : members.map((m) => (
          <tr><td>{str(m.username)}</td><td>{formatCount(m.sharedFiles as number, tr.intlLocale)}</td><td>{speedName(tr, m.linkSpeed)}</td></tr>
        ))}
      </tbody>
    </table>
  );
}

// The members of a whois answer, in the order the card shows them, each by
// its label; an absent member is left out.
const WHOIS_ROWS = ['level', 'onlineSeconds', 'lastSeen', 'channels', 'status', 'shared', 'downloads', 'uploads', 'speed', 'software',
  'totalDownloads', 'totalUploads', 'ip', 'connectingPort', 'dataPort', 'server'] as const;

export function WhoisCard({ doc }: { doc: Json }) {
  const { tr, status } = useApp();
  if (!isObject(doc)) return null;
  const value = (k: (typeof WHOIS_ROWS)[number]): string => {
    const v = doc[k];
    if (k === 'speed') return speedName(tr, v);
    if (k === 'onlineSeconds' && (typeof v === 'number' || typeof v === 'bigint')) {
      return readableDuration(tr, v, 'seconds') ?? `${String(v)} ${tr.t('unit.seconds')}`;
    }
    if (k === 'lastSeen' && (typeof v === 'number' || typeof v === 'bigint')) {
      return Number(v) > 0 ? formatTime(new Date(Number(v) * 1000).toISOString(), tr.intlLocale, status.serverTimezone) : tr.t('whois.never');
    }
    if (k === 'channels' && v === '') return '–';
    return cellText(v, tr.intlLocale, status.serverTimezone, /Port$/.test(k));
  };
  const terminals = Array.isArray(doc.terminals) ? doc.terminals.filter(isObject) : [];
  return (
    <article class="card" data-testid="whois-card" aria-label={tr.t('whois.title', { name: str(doc.name) })}>
      <h3>{str(doc.name)} <span class={doc.online === true ? 'badge' : 'muted'}>{tr.t(doc.online === true ? 'whois.online' : 'whois.offline')}</span></h3>
      <dl class="doc">
        {WHOIS_ROWS.filter((k) => doc[k] !== undefined).map((k) => (
          <div class="doc-row"><dt>{tr.t(`whois.${k}`)}</dt><dd>{value(k)}</dd></div>
        ))}
      </dl>
      {terminals.length ? (
        <table aria-label={tr.t('whois.terminals')}>
          <caption>{tr.t('whois.terminals')}</caption>
          <thead><tr><th scope="col">{tr.t('whois.ip')}</th><th scope="col">{tr.t('whois.connectingPort')}</th><th scope="col">{tr.t('whois.dataPort')}</th><th scope="col">{tr.t('whois.software')}</th><th scope="col">{tr.t('whois.loginAt')}</th></tr></thead>
          <tbody>
            {terminals.map((t) => (
              <tr>
                <td>{str(t.ip) || '–'}</td><td>{str(t.connectingPort)}</td><td>{str(t.dataPort)}</td><td>{str(t.software)}</td>
                <td>{typeof t.loginAt === 'number' ? formatTime(new Date(t.loginAt * 1000).toISOString(), tr.intlLocale, status.serverTimezone) : '–'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </article>
  );
}

export function BrowseList({ doc }: { doc: Json }) {
  const { tr } = useApp();
  if (!isObject(doc)) return null;
  const files = Array.isArray(doc.files) ? doc.files.filter(isObject) : [];
  return (
    <div data-testid="browse-list">
      {typeof doc.message === 'string' && doc.message ? <p class="muted">{doc.message}</p> : null}
      <table aria-label={tr.t('browse.title')}>
        <caption>{tr.t(doc.complete === true ? 'browse.title' : 'browse.partial')}</caption>
        <thead><tr><th scope="col">{tr.t('browse.filename')}</th><th scope="col">{tr.t('browse.size')}</th><th scope="col">{tr.t('browse.bitrate')}</th><th scope="col">{tr.t('browse.frequency')}</th><th scope="col">{tr.t('browse.seconds')}</th></tr></thead>
        <tbody>
          {files.length === 0 ? <tr><td colSpan={5} class="muted">{tr.t('empty.list')}</td></tr> : files.map((f) => (
            <tr><td>{str(f.filename)}</td><td>{formatBytes(f.size as number, tr.intlLocale)}</td><td>{formatCount(f.bitrate as number, tr.intlLocale)}</td>
              <td>{formatCount(f.frequency as number, tr.intlLocale)}</td><td>{formatCount(f.seconds as number, tr.intlLocale)}</td></tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
