// Online users: the list with its filter and sort keys, and the actions
// the server applies to a set of users (each answered per name).
import { useState } from 'preact/hooks';

import { paths } from '../../core/api';
import { decodeOnlineUser, type OnlineUserRow } from '../../core/lists';
import { useApp } from '../../components/context';
import { DefaultBanLength, useOutcome } from '../../components/actions';
import { Confirm, Dialog, PagedList, Section, str, TextField } from '../../components/ui';

const ACTIONS = ['disconnect', 'toggleMuzzle', 'toggleCloak', 'idBan', 'ipBan', 'setLevel', 'nuke', 'register'] as const;
type Action = (typeof ACTIONS)[number];
const DESTRUCTIVE: ReadonlySet<Action> = new Set(['disconnect', 'idBan', 'ipBan', 'nuke']);

// What an action takes beside the names: the server refuses a level with any
// action but setLevel, and a reason with any action but the two bans.
export const takesLevel = (action: Action) => action === 'setLevel';
export const takesReason = (action: Action) => action === 'idBan' || action === 'ipBan';

// The request document of an online-user action; members the action does
// not take are left out.
export function onlineActionRequest(action: Action, names: string[], level: number | null, reason: string) {
  return {
    action,
    names,
    ...(takesLevel(action) && level !== null ? { level } : {}),
    ...(takesReason(action) && reason.trim() ? { reason } : {}),
  };
}

export default function OnlineUsers() {
  const { api, tr } = useApp();
  const { report, view } = useOutcome();
  const [pending, setPending] = useState<{ action: Action; names: string[]; reload: () => void } | null>(null);
  const [level, setLevel] = useState(1);
  const [reason, setReason] = useState('');

  const run = async () => {
    if (!pending) return;
    const r = await api.post(paths.usersOnlineActions, onlineActionRequest(pending.action, pending.names, level, reason));
    report(r);
    pending.reload();
    setPending(null);
  };

  return (
    <Section title={tr.t('views.onlineUsers')}>
      {view}
      <PagedList
        label={tr.t('views.onlineUsers')}
        path={paths.usersOnline}
        decode={decodeOnlineUser}
        filterable
        sortKeys={['name', 'level', 'shared', 'software', 'speed', 'ip', 'server']}
        selectable
        rowKey={(r) => r.name}
        columns={[
          { key: 'name', label: tr.t('management.user.name') },
          { key: 'levelName', label: tr.t('management.user.level') },
          { key: 'sharedFileCount', label: tr.t('management.user.shared') },
          { key: 'clientSoftware', label: tr.t('management.user.software') },
          { key: 'reportedSpeed', label: tr.t('management.user.speed') },
          { key: 'ipAddress', label: tr.t('management.user.ip') },
          { key: 'serverName', label: tr.t('management.user.server') },
          { key: 'muzzled', label: tr.t('management.user.muzzled') },
          { key: 'cloaked', label: tr.t('management.user.cloaked') },
        ]}
        actions={(selected: OnlineUserRow[], reload) => (
          <div class="row" role="group" aria-label={tr.t('management.actions')}>
            {ACTIONS.map((a) => (
              <button type="button" disabled={selected.length === 0}
                onClick={() => setPending({ action: a, names: selected.map((r) => r.name), reload })}>
                {tr.t(`management.action.${a}`)}
              </button>
            ))}
          </div>
        )}
      />
      {pending && (takesLevel(pending.action) || DESTRUCTIVE.has(pending.action)) ? (
        <Dialog title={tr.t(`management.action.${pending.action}`)} onClose={() => setPending(null)}>
          <p>{tr.t('management.confirmNames', { names: pending.names.join(', ') })}</p>
          {takesLevel(pending.action) ? (
            <label class="field">
              <span>{tr.t('management.user.level')}</span>
              <select value={String(level)} onChange={(e) => setLevel(Number((e.currentTarget as HTMLSelectElement).value))}>
                {[0, 1, 2, 3, 4].map((n) => <option value={String(n)}>{tr.t(`level.${n}`)}</option>)}
              </select>
            </label>
          ) : null}
          {takesReason(pending.action) ? (
            <>
              <TextField label={tr.t('management.reason')} value={reason} onInput={setReason} name="reason" />
              <DefaultBanLength />
            </>
          ) : null}
          <div class="row">
            <button type="button" class={DESTRUCTIVE.has(pending.action) ? 'danger' : ''} onClick={() => void run()}>
              {tr.t('control.confirm')}
            </button>
            <button type="button" onClick={() => setPending(null)}>{tr.t('control.cancel')}</button>
          </div>
        </Dialog>
      ) : pending ? (
        <Confirm title={tr.t(`management.action.${pending.action}`)} text={tr.t('management.confirmNames', { names: pending.names.join(', ') })}
          onYes={() => void run()} onNo={() => setPending(null)} />
      ) : null}
    </Section>
  );
}
