// Bans: the list, adding a ban by name or address, and lifting one.
import { useState } from 'preact/hooks';

import { paths } from '../../core/api';
import { parseInteger } from '../../core/json';
import { decodeBan, type BanRow } from '../../core/lists';
import { useApp } from '../../components/context';
import { banLengthText, DefaultBanLength, useOutcome } from '../../components/actions';
import { Confirm, PagedList, Section, str, TextField } from '../../components/ui';

// The ban form takes its duration in minutes, hours or days.
export const BAN_UNITS = ['minutes', 'hours', 'days'] as const;
export type BanUnit = (typeof BAN_UNITS)[number];
const UNIT_SECONDS: Record<BanUnit, number> = { minutes: 60, hours: 3600, days: 86400 };

// The duration in seconds of an amount typed in a unit: null for none (the
// server's default), undefined for what is not a whole number of at least 0.
export function banSeconds(amount: string, unit: BanUnit): number | bigint | null | undefined {
  if (amount.trim() === '') return null;
  const n = parseInteger(amount);
  if (n === null || n < 0) return undefined;
  const seconds = BigInt(n) * BigInt(UNIT_SECONDS[unit]);
  return seconds <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(seconds) : seconds;
}

export function addBanRequest(username: string, ipAddress: string, durationSecs: number | bigint | null, reason: string) {
  const duration = durationSecs;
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
  const [unit, setUnit] = useState<BanUnit>('days');
  const [reason, setReason] = useState('');
  const seconds = banSeconds(duration, unit);
  const [lifting, setLifting] = useState<{ row: BanRow; reload: () => void } | null>(null);
  const [reloadList, setReloadList] = useState<(() => void) | null>(null);

  return (
    <Section title={tr.t('views.banList')}>
      {view}
      <form class="row" onSubmit={(e) => {
        e.preventDefault();
        if (seconds === undefined) return;
        void api.post(paths.bans, addBanRequest(username, ip, seconds, reason)).then((r) => {
          if (report(r)) { setUsername(''); setIp(''); setReason(''); setDuration(''); }
          reloadList?.();
        });
      }}>
        <TextField label={tr.t('management.user.name')} value={username} onInput={setUsername} name="ban-username" />
        <TextField label={tr.t('management.user.ip')} value={ip} onInput={setIp} name="ban-ip" />
        <TextField label={tr.t('management.ban.duration')} value={duration} onInput={setDuration} name="ban-duration" />
        <label class="field">
          <span>{tr.t('management.ban.unit')}</span>
          <select name="ban-unit" value={unit} onChange={(e) => setUnit((e.currentTarget as HTMLSelectElement).value as BanUnit)}>
            {BAN_UNITS.map((u) => <option value={u}>{tr.t(`unit.${u}`)}</option>)}
          </select>
        </label>
        <TextField label={tr.t('management.reason')} value={reason} onInput={setReason} name="ban-reason" />
        {seconds === null ? <DefaultBanLength /> : (
          <p class={seconds === undefined ? 'error' : 'muted'} data-testid="ban-duration-preview">
            {seconds === undefined ? tr.t('management.ban.badDuration') : tr.t('management.ban.lasts', { duration: banLengthText(tr, seconds) })}
          </p>
        )}
        <button type="submit" disabled={seconds === undefined}>{tr.t('management.ban.add')}</button>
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
