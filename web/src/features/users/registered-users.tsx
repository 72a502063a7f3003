// Registered users: the list, account creation, batch actions and the
// per-account dialogs (level, password, points, recovery e-mail, friend).
import { useState } from 'preact/hooks';

import { paths, type ApiFailure } from '../../core/api';
import { isObject, parseInteger, type Json } from '../../core/json';
import { decodeRegisteredUser, type RegisteredUserRow } from '../../core/lists';
import { formatCount } from '../../core/status';
import { useApp } from '../../components/context';
import { useOutcome } from '../../components/actions';
import { Confirm, Dialog, ErrorText, PagedList, Section, TextField } from '../../components/ui';
import { BatchActionDialog, LevelSelect, takesReason } from './batch-action';

const BATCH = ['delete', 'idBan', 'ipBan', 'setLevel', 'toggleMuzzle', 'toggleCloak'] as const;
type Batch = (typeof BATCH)[number];

export function registeredActionRequest(action: Batch, ids: string[], level: number | null, reason: string) {
  return {
    action,
    ids,
    ...(action === 'setLevel' && level !== null ? { level } : {}),
    ...(takesReason(action) && reason.trim() ? { reason } : {}),
  };
}

// A point adjustment: an exact signed integer and a reason.
export function adjustmentRequest(delta: string, reason: string): { delta: number | bigint; reason: string } | null {
  const n = parseInteger(delta);
  if (n === null || n === 0 || n === 0n) return null;
  return { delta: n, reason };
}

type Row = RegisteredUserRow;

// A password the server generated for a new account: shown this once, with
// a copy button; the server keeps no way to show it again.
function GeneratedPassword({ username, password, onClose }: { username: string; password: string; onClose: () => void }) {
  const { tr } = useApp();
  const [copied, setCopied] = useState<boolean | null>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(password);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  return (
    <Dialog title={tr.t('management.generatedPassword', { name: username })} onClose={onClose}>
      <p class="warning">{tr.t('management.generatedPasswordOnce')}</p>
      {/* What the server generated, shown exactly: not words of the interface. */}
      <p><code data-testid="generated-password" data-verbatim>{password}</code></p>
      <div class="row">
        <button type="button" onClick={() => void copy()}>{tr.t('management.copy')}</button>
        <button type="button" onClick={onClose}>{tr.t('control.close')}</button>
      </div>
      {copied === true ? <p class="notice" role="status">{tr.t('management.copied')}</p> : null}
      {copied === false ? <p class="error" role="alert">{tr.t('management.copyFailed')}</p> : null}
    </Dialog>
  );
}

function CreateDialog({ onClose }: { onClose: (created: boolean) => void }) {
  const { api, tr } = useApp();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [level, setLevel] = useState(1);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [generated, setGenerated] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    const r = await api.post(paths.usersRegistered, { username, password, level });
    if (!r.ok) return setFailure(r.failure);
    const made = isObject(r.data) ? r.data.generatedPassword : null;
    if (typeof made === 'string' && made !== '') setGenerated(made);
    else onClose(true);
  };
  if (generated !== null) return <GeneratedPassword username={username} password={generated} onClose={() => onClose(true)} />;
  return (
    <Dialog title={tr.t('management.create')} onClose={() => onClose(false)}>
      <form onSubmit={(e) => void submit(e)}>
        <TextField label={tr.t('management.user.name')} value={username} onInput={setUsername} name="new-username" required />
        <TextField label={tr.t('auth.password')} value={password} onInput={setPassword} type="password" name="new-password" autocomplete="new-password" />
        <LevelSelect value={level} onChange={setLevel} />
        <ErrorText failure={failure} />
        <div class="row">
          <button type="submit">{tr.t('management.create')}</button>
          <button type="button" onClick={() => onClose(false)}>{tr.t('control.cancel')}</button>
        </div>
      </form>
    </Dialog>
  );
}

function AccountDialog({ row, onClose }: { row: Row; onClose: () => void }) {
  const { api, tr } = useApp();
  const id = row.id;
  const { report, view } = useOutcome();
  const [level, setLevel] = useState(typeof row.level === 'number' ? Math.min(row.level, 4) : 1);
  const [password, setPassword] = useState('');
  const [confirmClear, setConfirmClear] = useState(false);
  const [points, setPoints] = useState<Json | null>(null);
  const [delta, setDelta] = useState('');
  const [reason, setReason] = useState('');
  const [email, setEmail] = useState('');
  const [emailLoaded, setEmailLoaded] = useState(false);

  const setPasswordNow = async (value: string) => {
    const r = await api.put(paths.userPassword(id), { password: value });
    report(r);
    setPassword('');
  };
  const loadPoints = async () => {
    const r = await api.get(paths.userPoints(id));
    if (r.ok) setPoints(r.data);
    else report(r);
  };
  const adjust = async () => {
    const body = adjustmentRequest(delta, reason);
    if (!body) return;
    const r = await api.post(paths.userPointAdjustments(id), body);
    if (report(r)) {
      setPoints(r.ok ? r.data : points);
      setDelta('');
    }
  };
  const loadEmail = async () => {
    const r = await api.get(paths.recoveryEmail(id));
    if (r.ok) {
      setEmail(isObject(r.data) && typeof r.data.address === 'string' ? r.data.address : '');
      setEmailLoaded(true);
    } else report(r);
  };

  return (
    <Dialog title={tr.t('management.account', { name: row.username })} onClose={onClose}>
      {view}
      {row.passwordUnset === true ? <p class="warning">{tr.t('management.passwordUnset')}</p> : null}
      <fieldset>
        <legend>{tr.t('management.user.level')}</legend>
        <LevelSelect value={level} onChange={setLevel} />
        <button type="button" onClick={() => void api.put(paths.userLevel(id), { level }).then(report)}>{tr.t('control.save')}</button>
      </fieldset>
      <fieldset>
        <legend>{tr.t('auth.password')}</legend>
        <TextField label={tr.t('management.newPassword')} value={password} onInput={setPassword} type="password" name="account-password" autocomplete="new-password" />
        <button type="button" onClick={() => (password === '' ? setConfirmClear(true) : void setPasswordNow(password))}>
          {tr.t('management.setPassword')}
        </button>
        <button type="button" onClick={() => void api.post(paths.passwordReissue(id)).then(report)}>{tr.t('management.reissue')}</button>
      </fieldset>
      <fieldset>
        <legend>{tr.t('management.points')}</legend>
        <button type="button" onClick={() => void loadPoints()}>{tr.t('control.load')}</button>
        {points !== null ? <p>{tr.t('management.balance', { balance: formatCount(isObject(points) ? points.balance : null, tr.intlLocale) })}</p> : null}
        <TextField label={tr.t('management.delta')} value={delta} onInput={setDelta} name="delta" />
        <TextField label={tr.t('management.reason')} value={reason} onInput={setReason} name="adjust-reason" />
        <button type="button" disabled={adjustmentRequest(delta, reason) === null} onClick={() => void adjust()}>{tr.t('management.adjust')}</button>
      </fieldset>
      <fieldset>
        <legend>{tr.t('management.recoveryEmail')}</legend>
        {emailLoaded ? (
          <>
            <TextField label={tr.t('management.email')} value={email} onInput={setEmail} type="email" name="recovery-email" />
            <button type="button" onClick={() => void api.put(paths.recoveryEmail(id), { address: email }).then(report)}>{tr.t('control.save')}</button>
            <button type="button" onClick={() => void api.del(paths.recoveryEmail(id)).then(report)}>{tr.t('control.delete')}</button>
          </>
        ) : (
          <button type="button" onClick={() => void loadEmail()}>{tr.t('control.load')}</button>
        )}
      </fieldset>
      <fieldset>
        <legend>{tr.t('management.friend')}</legend>
        <button type="button" onClick={() => void api.put(paths.userFriend(id), {}).then(report)}>{tr.t('management.friendAdd')}</button>
        <button type="button" onClick={() => void api.del(paths.userFriend(id)).then(report)}>{tr.t('management.friendRemove')}</button>
      </fieldset>
      <div class="row">
        <button type="button" onClick={onClose}>{tr.t('control.close')}</button>
      </div>
      {confirmClear ? (
        <Confirm title={tr.t('management.clearPassword')} text={tr.t('management.clearPasswordWarning')}
          onYes={() => { setConfirmClear(false); void setPasswordNow(''); }} onNo={() => setConfirmClear(false)} />
      ) : null}
    </Dialog>
  );
}

export default function RegisteredUsers() {
  const { api, tr } = useApp();
  const { report, view } = useOutcome();
  const [creating, setCreating] = useState<(() => void) | null>(null);
  const [pending, setPending] = useState<{ action: Batch; rows: Row[]; reload: () => void } | null>(null);
  const [open, setOpen] = useState<Row | null>(null);
  const [level, setLevel] = useState(1);
  const [reason, setReason] = useState('');

  const run = async () => {
    if (!pending) return;
    const ids = pending.rows.map((r) => r.id);
    const names = new Map(pending.rows.map((r) => [r.id, r.username]));
    report(await api.post(paths.usersRegisteredActions, registeredActionRequest(pending.action, ids, level, reason)), names);
    pending.reload();
    setPending(null);
  };

  return (
    <Section title={tr.t('views.registeredUsers')}>
      {view}
      <PagedList
        label={tr.t('views.registeredUsers')}
        empty={tr.t('empty.registeredUsers', { button: tr.t('management.create') })}
        path={paths.usersRegistered}
        decode={decodeRegisteredUser}
        filterable
        sortKeys={['username', 'level', 'points', 'downloads', 'uploads', 'ip', 'visit', 'rate']}
        selectable
        rowKey={(r) => r.id}
        rowName={(r) => r.username}
        columns={[
          { key: 'username', label: tr.t('management.user.name') },
          { key: 'levelName', label: tr.t('management.user.level') },
          { key: 'pointBalance', label: tr.t('management.points') },
          { key: 'downloads', label: tr.t('management.user.downloads') },
          { key: 'uploads', label: tr.t('management.user.uploads') },
          { key: 'lastIpAddress', label: tr.t('management.user.ip') },
          { key: 'lastVisitUtc', label: tr.t('management.user.lastVisit'), value: (r) => r.lastVisitUtc ?? tr.t('management.user.neverVisited') },
          { key: 'passwordUnset', label: tr.t('management.user.passwordUnset') },
          { key: 'isFriend', label: tr.t('management.friend') },
          { key: 'muzzled', label: tr.t('management.user.muzzled') },
        ]}
        actions={(selected, reload) => (
          <div class="row" role="group" aria-label={tr.t('management.actions')}>
            <button type="button" onClick={() => setCreating(() => reload)}>{tr.t('management.create')}</button>
            {BATCH.map((a) => (
              <button type="button" disabled={selected.length === 0} onClick={() => setPending({ action: a, rows: selected, reload })}>
                {tr.t(`management.action.${a}`)}
              </button>
            ))}
          </div>
        )}
        rowActions={(row) => (
          <button type="button" onClick={() => setOpen(row)}>{tr.t('management.details')}</button>
        )}
      />
      {creating ? <CreateDialog onClose={(done) => { if (done) creating(); setCreating(null); }} /> : null}
      {open ? <AccountDialog row={open} onClose={() => setOpen(null)} /> : null}
      {pending ? (
        <BatchActionDialog action={pending.action} names={pending.rows.map((r) => r.username)} level={level} onLevel={setLevel}
          reason={reason} onReason={setReason} danger onConfirm={() => void run()} onCancel={() => setPending(null)} />
      ) : null}
    </Section>
  );
}
