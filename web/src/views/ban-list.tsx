// Bans: the list, adding a ban by name or address, and lifting one.
import { useState } from 'preact/hooks';

import { paths } from '../core/api';
import { parseInteger } from '../core/json';
import { decodeBan, type BanRow } from '../core/lists';
import { useApp } from '../components/context';
import { useOutcome } from '../components/actions';
import { Confirm, PagedList, Section, str, TextField } from '../components/ui';

export function addBanRequest(username: string, ipAddress: string, durationSecs: string, reason: string) {
  const duration = durationSecs.trim() === '' ? null : parseInteger(durationSecs);
  return {
    ...(username.trim() ? { username: username.trim() } : {}),
    ...(ipAddress.trim() ? { ipAddress: ipAddress.trim() } : {}),
    ...(duration !== null ? { durationSecs: duration } : {}),
    reason,
  };
}

export function unbanRequest(row: Pick<BanRow, 'username' | 'ipAddress'>) {
  return {
    ...(row.username !== null ? { username: row.username } : {}),
    ...(row.ipAddress !== null ? { ipAddress: row.ipAddress } : {}),
    reason: '',
  };
}

export default function BanList() {
  const { api, tr } = useApp();
  const { report, view } = useOutcome();
  const [username, setUsername] = useState('');
  const [ip, setIp] = useState('');
  const [duration, setDuration] = useState('');
  const [reason, setReason] = useState('');
  const [lifting, setLifting] = useState<{ row: BanRow; reload: () => void } | null>(null);
  const [reloadList, setReloadList] = useState<(() => void) | null>(null);

  return (
    <Section title={tr.t('views.banList')}>
      {view}
      <form class="row" onSubmit={(e) => {
        e.preventDefault();
        void api.post(paths.bans, addBanRequest(username, ip, duration, reason)).then((r) => {
          if (report(r)) { setUsername(''); setIp(''); setReason(''); }
          reloadList?.();
        });
      }}>
        <TextField label={tr.t('management.user.name')} value={username} onInput={setUsername} name="ban-username" />
        <TextField label={tr.t('management.user.ip')} value={ip} onInput={setIp} name="ban-ip" />
        <TextField label={tr.t('management.ban.duration')} value={duration} onInput={setDuration} name="ban-duration" />
        <TextField label={tr.t('management.reason')} value={reason} onInput={setReason} name="ban-reason" />
        <button type="submit">{tr.t('management.ban.add')}</button>
      </form>
      <PagedList
        label={tr.t('views.banList')}
        path={paths.bans}
        decode={decodeBan}
        rowKey={(r) => r.id}
        columns={[
          { key: 'username', label: tr.t('management.user.name') },
          { key: 'ipAddress', label: tr.t('management.user.ip') },
          { key: 'bannedAtUtc', label: tr.t('management.ban.at') },
          { key: 'expiresAtUtc', label: tr.t('management.ban.expires') },
          { key: 'reason', label: tr.t('management.reason') },
        ]}
        actions={(_, reload) => { if (!reloadList) setReloadList(() => reload); return null; }}
        rowActions={(row, reload) => <button type="button" onClick={() => setLifting({ row, reload })}>{tr.t('management.ban.lift')}</button>}
      />
      {lifting ? (
        <Confirm title={tr.t('management.ban.lift')} text={tr.t('management.ban.liftConfirm', { target: lifting.row.username ?? lifting.row.ipAddress ?? '' })}
          onNo={() => setLifting(null)}
          onYes={() => {
            const { row, reload } = lifting;
            setLifting(null);
            void api.post(paths.unban, unbanRequest(row)).then((r) => { report(r); reload(); });
          }} />
      ) : null}
    </Section>
  );
}
