// Channels: the live list, the message of the day, registered channels
// (register, change, drop) and the console's view of a channel's members.
import { useState } from 'preact/hooks';

import { paths } from '../../core/api';
import { parseInteger, type Json } from '../../core/json';
import { decodeChannel, type ChannelRow } from '../../core/lists';
import { useApp } from '../../components/context';
import { useOutcome } from '../../components/actions';
import { Confirm, Dialog, PagedList, Section, str, TextField } from '../../components/ui';
import { MembersTable } from '../console/answers';

const LEVEL_WORDS = ['leech', 'user', 'moderator', 'admin', 'elite'] as const;

export function registeredChannelRequest(v: { name: string; topic: string; private: boolean; minLevel: string; memberLimit: string; anonymous: boolean }) {
  const limit = v.memberLimit.trim() === '' ? null : parseInteger(v.memberLimit);
  return { name: v.name, topic: v.topic, private: v.private, minLevel: v.minLevel, memberLimit: limit, anonymous: v.anonymous };
}

type Row = ChannelRow;

// `onChanged`: the list reads again after a change, so a new channel shows
// at once.
function ChannelDialog({ row, onClose, onChanged }: { row: Row | null; onClose: () => void; onChanged: () => void }) {
  const { api, tr } = useApp();
  const { report, view } = useOutcome();
  const registered = row !== null && row.registered;
  // The form starts from the channel as stored: a member it did not show
  // would otherwise be saved back as the form's default.
  const [v, setV] = useState({
    name: row ? row.name : '',
    topic: row ? row.topic : '',
    private: row ? row.private : false,
    minLevel: row?.requiredLevel ?? 'user',
    memberLimit: row && row.capacity !== null ? String(row.capacity) : '',
    anonymous: row ? row.anonymous : false,
  });
  const [motd, setMotd] = useState(row ? row.motd : '');
  const [dropping, setDropping] = useState(false);
  const [members, setMembers] = useState<Json | undefined>(undefined);
  return (
    <Dialog title={row ? row.name : tr.t('management.channel.register')} onClose={onClose}>
      {view}
      <TextField label={tr.t('management.channel.name')} value={v.name} onInput={(x) => setV({ ...v, name: x })} name="channel-name" />
      <TextField label={tr.t('management.channel.topic')} value={v.topic} onInput={(x) => setV({ ...v, topic: x })} name="channel-topic" />
      <label class="field check"><input type="checkbox" checked={v.private} onChange={(e) => setV({ ...v, private: (e.currentTarget as HTMLInputElement).checked })} /><span>{tr.t('management.channel.private')}</span></label>
      <label class="field check"><input type="checkbox" checked={v.anonymous} onChange={(e) => setV({ ...v, anonymous: (e.currentTarget as HTMLInputElement).checked })} /><span>{tr.t('management.channel.anonymous')}</span></label>
      <label class="field"><span>{tr.t('management.channel.minLevel')}</span>
        <select value={v.minLevel} onChange={(e) => setV({ ...v, minLevel: (e.currentTarget as HTMLSelectElement).value })}>
          {LEVEL_WORDS.map((w, i) => <option value={w}>{tr.t(`level.${i}`)}</option>)}
        </select>
      </label>
      <TextField label={tr.t('management.channel.limit')} value={v.memberLimit} onInput={(x) => setV({ ...v, memberLimit: x })} name="channel-limit" />
      <div class="row">
        <button type="button" onClick={() => void api.request(paths.channelsRegistered, { method: registered ? 'PUT' : 'POST', body: registeredChannelRequest(v) }).then((r) => { report(r); if (r.ok) onChanged(); })}>
          {registered ? tr.t('control.save') : tr.t('management.channel.register')}
        </button>
        {registered ? <button type="button" class="danger" onClick={() => setDropping(true)}>{tr.t('management.channel.drop')}</button> : null}
      </div>
      {row ? (
        <>
          <label class="field"><span>{tr.t('management.channel.motd')}</span>
            <textarea value={motd} rows={3} onInput={(e) => setMotd((e.currentTarget as HTMLTextAreaElement).value)} />
          </label>
          <button type="button" disabled={row.motdEditable === false} onClick={() => void api.put(paths.channelMotd(row.id), { motd }).then(report)}>{tr.t('control.save')}</button>
          <button type="button" onClick={() => void api.get(paths.consoleMembers, { channel: row.name }).then((r) => (r.ok ? setMembers(r.data) : report(r)))}>{tr.t('chat.members')}</button>
          {members !== undefined ? <MembersTable doc={members} /> : null}
        </>
      ) : null}
      <div class="row"><button type="button" onClick={onClose}>{tr.t('control.close')}</button></div>
      {dropping ? <Confirm title={tr.t('management.channel.drop')} text={tr.t('management.channel.dropWarning', { name: v.name })}
        onYes={() => { setDropping(false); void api.del(paths.channelsRegistered, { name: v.name }).then((r) => { report(r); if (r.ok) onChanged(); }); }} onNo={() => setDropping(false)} /> : null}
    </Dialog>
  );
}

export default function Channels() {
  const { tr } = useApp();
  const [open, setOpen] = useState<{ row: Row | null; reload: () => void } | undefined>(undefined);
  return (
    <Section title={tr.t('views.channels')}>
      <PagedList
        label={tr.t('views.channels')}
        path={paths.channels}
        decode={decodeChannel}
        rowKey={(r) => r.id}
        columns={[
          { key: 'name', label: tr.t('management.channel.name') },
          { key: 'memberCount', label: tr.t('management.channel.members') },
          { key: 'capacity', label: tr.t('management.channel.limit') },
          { key: 'requiredLevelName', label: tr.t('management.channel.minLevel') },
          { key: 'registered', label: tr.t('management.channel.registered') },
          { key: 'topic', label: tr.t('management.channel.topic') },
        ]}
        actions={(_, reload) => <button type="button" onClick={() => setOpen({ row: null, reload })}>{tr.t('management.channel.register')}</button>}
        rowActions={(row, reload) => <button type="button" onClick={() => setOpen({ row, reload })}>{tr.t('management.details')}</button>}
      />
      {open !== undefined ? <ChannelDialog row={open.row} onClose={() => setOpen(undefined)} onChanged={open.reload} /> : null}
    </Section>
  );
}
