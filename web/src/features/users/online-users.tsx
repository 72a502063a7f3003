// Online users: the list with its filter and sort keys, and the actions
// the server applies to a set of users (each answered per name).
import { useState } from 'preact/hooks';

import { paths } from '../../core/api';
import { decodeOnlineUser, type OnlineUserRow } from '../../core/lists';
import { useApp } from '../../components/context';
import { useOutcome } from '../../components/actions';
import { Confirm, PagedList, Section } from '../../components/ui';
import { BatchActionDialog, takesLevel, takesReason } from './batch-action';

const ACTIONS = ['disconnect', 'toggleMuzzle', 'toggleCloak', 'idBan', 'ipBan', 'setLevel', 'nuke', 'register'] as const;
type Action = (typeof ACTIONS)[number];
const DESTRUCTIVE: ReadonlySet<Action> = new Set(['disconnect', 'idBan', 'ipBan', 'nuke']);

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
        <BatchActionDialog action={pending.action} names={pending.names} level={level} onLevel={setLevel} reason={reason} onReason={setReason}
          danger={DESTRUCTIVE.has(pending.action)} onConfirm={() => void run()} onCancel={() => setPending(null)} />
      ) : pending ? (
        <Confirm title={tr.t(`management.action.${pending.action}`)} text={tr.t('management.confirmNames', { names: pending.names.join(', ') })}
          onYes={() => void run()} onNo={() => setPending(null)} />
      ) : null}
    </Section>
  );
}
