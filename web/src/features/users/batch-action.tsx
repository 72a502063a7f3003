// What the two user lists share: the choice of a level, and the dialog that
// confirms an action on the users chosen, with the level or the reason the
// action takes.
import { useApp } from '../../components/context';
import { DefaultBanLength } from '../../components/actions';
import { Dialog, TextField } from '../../components/ui';

// The server refuses a level with any action but setLevel, and a reason with
// any action but the two bans.
export const takesLevel = (action: string) => action === 'setLevel';
export const takesReason = (action: string) => action === 'idBan' || action === 'ipBan';

export function LevelSelect({ value, onChange }: { value: number; onChange: (n: number) => void }) {
  const { tr } = useApp();
  return (
    <label class="field">
      <span>{tr.t('management.user.level')}</span>
      <select value={String(value)} onChange={(e) => onChange(Number((e.currentTarget as HTMLSelectElement).value))}>
        {[0, 1, 2, 3, 4].map((n) => <option value={String(n)}>{tr.t(`level.${n}`)}</option>)}
      </select>
    </label>
  );
}

export function BatchActionDialog(props: {
  action: string;
  names: readonly string[];
  level: number;
  onLevel: (n: number) => void;
  reason: string;
  onReason: (text: string) => void;
  danger: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const { tr } = useApp();
  return (
    <Dialog title={tr.t(`management.action.${props.action}`)} onClose={props.onCancel}>
      <p>{tr.t('management.confirmNames', { names: props.names.join(', ') })}</p>
      {takesLevel(props.action) ? <LevelSelect value={props.level} onChange={props.onLevel} /> : null}
      {takesReason(props.action) ? (
        <>
          <TextField label={tr.t('management.reason')} value={props.reason} onInput={props.onReason} name="reason" />
          <DefaultBanLength fixed />
        </>
      ) : null}
      <div class="row">
        <button type="button" class={props.danger ? 'danger' : ''} onClick={props.onConfirm}>
          {tr.t('control.confirm')}
        </button>
        <button type="button" onClick={props.onCancel}>{tr.t('control.cancel')}</button>
      </div>
    </Dialog>
  );
}
