// Guild peers: the list, add, change (the key is write-only), delete and
// connect now.
import { useEffect, useState } from 'preact/hooks';

import { paths, type ApiFailure } from '../../core/api';
import { parseInteger } from '../../core/json';
import { stateWord } from '../../core/words';
import { decodeGuildPeers, type GuildPeerRow } from '../../core/lists';
import { useApp } from '../../components/context';
import { useResource } from '../../components/resource';
import { useOutcome } from '../../components/actions';
import { Confirm, Dialog, ErrorText, Section, TextField, cellText, plainNumberKey } from '../../components/ui';

type Row = GuildPeerRow;

export function guildPeerRequest(v: { hostname: string; port: string; connectHost: string; enabled: boolean; key: string; autoReconnect: boolean; comment: string }) {
  const port = parseInteger(v.port);
  if (typeof port !== 'number' || port < 1 || port > 65535) return null;
  return {
    hostname: v.hostname.trim(),
    port,
    connectHost: v.connectHost.trim() || null,
    enabled: v.enabled,
    key: v.key === '' ? null : v.key,
    autoReconnect: v.autoReconnect,
    comment: v.comment,
  };
}

export default function Guild() {
  const { api, tr, status, loginNeeded } = useApp();
  const { report, view } = useOutcome();
  const peers = useResource(() => api.get(paths.guildPeers), []);
  const list = peers.data === undefined ? undefined : decodeGuildPeers(peers.data);
  const failure = peers.failure ?? (list === null ? tr.t('error.badAnswer') : null);
  const rows: Row[] = list?.rows ?? [];
  const unreadable = list?.unreadable ?? 0;
  const [editing, setEditing] = useState<Row | null | undefined>(undefined);
  const [deleting, setDeleting] = useState<Row | null>(null);
  const [form, setForm] = useState({ hostname: '', port: '8888', connectHost: '', enabled: true, key: '', autoReconnect: true, comment: '' });
  const [formFailure, setFormFailure] = useState<ApiFailure | string | null>(null);

  useEffect(() => {
    if (loginNeeded) return undefined;
    const id = setInterval(() => void peers.reload(), (status.listPolicy.refreshIntervalsSeconds[0] ?? 5) * 1000);
    return () => clearInterval(id);
  }, [loginNeeded]);

  const open = (row: Row | null) => {
    setForm({
      hostname: row ? row.hostname : '', port: row ? String(row.port) : '8888', connectHost: row?.connectHost ?? '',
      enabled: row ? row.enabled : true, key: '', autoReconnect: row ? row.autoReconnect : true, comment: row ? row.comment : '',
    });
    setFormFailure(null);
    setEditing(row);
  };
  const save = async (e: Event) => {
    e.preventDefault();
    const body = guildPeerRequest(form);
    if (!body) return setFormFailure(tr.t('settings.invalidField', { field: tr.t('management.link.port') }));
    const r = await api.request(paths.guildPeers, { method: editing ? 'PUT' : 'POST', body });
    if (!r.ok) return setFormFailure(r.failure);
    setEditing(undefined);
    // A change the running guild service could not take says so.
    report(r);
    void peers.reload();
  };

  const columns = [
    ['hostname', 'management.link.host'], ['port', 'management.link.port'], ['connectHost', 'management.guild.connectHost'],
    ['enabled', 'management.link.enabled'], ['state', 'management.link.state'], ['lastError', 'management.link.lastError'],
    ['comment', 'management.link.comment'],
  ] as const;
  return (
    <Section title={tr.t('views.guild')} actions={<button type="button" onClick={() => open(null)}>{tr.t('control.add')}</button>}>
      {typeof failure !== 'string' && failure?.status === 404 ? <p class="muted">{tr.t('error.notAvailable')}</p> : <ErrorText failure={failure} />}
      {unreadable > 0 ? <ErrorText failure={tr.t('table.unreadable', { count: unreadable })} /> : null}
      {view}
      <table aria-label={tr.t('views.guild')}>
        <thead><tr>{columns.map(([, label]) => <th scope="col">{tr.t(label)}</th>)}<th /></tr></thead>
        <tbody>
          {rows.length === 0 ? <tr><td colSpan={columns.length + 1} class="muted">{tr.t('empty.list')}</td></tr> : rows.map((r) => (
            <tr>
              {columns.map(([c]) => <td>{(c === 'state' ? stateWord(tr, r[c]) : null) ?? cellText(r[c], tr.intlLocale, status.serverTimezone, plainNumberKey(c))}</td>)}
              <td class="row-actions">
                <button type="button" onClick={() => open(r)}>{tr.t('control.edit')}</button>
                <button type="button" onClick={() => void api.post(paths.guildPeersConnect, { hostname: r.hostname }).then(report)}>{tr.t('management.link.connect')}</button>
                <button type="button" class="danger" onClick={() => setDeleting(r)}>{tr.t('control.delete')}</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {editing !== undefined ? (
        <Dialog title={editing ? editing.hostname : tr.t('control.add')} onClose={() => setEditing(undefined)}>
          <form onSubmit={(e) => void save(e)}>
            <TextField label={tr.t('management.link.host')} value={form.hostname} onInput={(v) => setForm({ ...form, hostname: v })} name="peer-host" />
            <TextField label={tr.t('management.link.port')} value={form.port} onInput={(v) => setForm({ ...form, port: v })} name="peer-port" />
            <TextField label={tr.t('management.guild.connectHost')} value={form.connectHost} onInput={(v) => setForm({ ...form, connectHost: v })} name="peer-connect-host" />
            <TextField label={tr.t('management.guild.key')} value={form.key} onInput={(v) => setForm({ ...form, key: v })} type="password" name="peer-key" autocomplete="new-password" />
            <label class="field check"><input type="checkbox" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: (e.currentTarget as HTMLInputElement).checked })} /><span>{tr.t('management.link.enabled')}</span></label>
            <label class="field check"><input type="checkbox" checked={form.autoReconnect} onChange={(e) => setForm({ ...form, autoReconnect: (e.currentTarget as HTMLInputElement).checked })} /><span>{tr.t('management.link.autoReconnect')}</span></label>
            <TextField label={tr.t('management.link.comment')} value={form.comment} onInput={(v) => setForm({ ...form, comment: v })} name="peer-comment" />
            <ErrorText failure={formFailure} />
            <div class="row"><button type="submit">{tr.t('control.save')}</button><button type="button" onClick={() => setEditing(undefined)}>{tr.t('control.cancel')}</button></div>
          </form>
        </Dialog>
      ) : null}
      {deleting ? <Confirm title={tr.t('control.delete')} text={tr.t('management.link.deleteConfirm', { host: deleting.hostname })}
        onNo={() => setDeleting(null)} onYes={() => { const d = deleting; setDeleting(null); void api.del(paths.guildPeers, { hostname: d.hostname }).then((r) => { report(r); void peers.reload(); }); }} /> : null}
    </Section>
  );
}
