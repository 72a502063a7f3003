// The editor of one linked server. Its passwords are write-only: the form
// starts empty and sends a password only when one was typed.
import { useState } from 'preact/hooks';

import { paths, type ApiFailure } from '../../core/api';
import { parseInteger, type Json } from '../../core/json';
import { useApp } from '../../components/context';
import { Dialog, ErrorText, str, TextField } from '../../components/ui';

type Row = { [key: string]: Json };

export interface LinkForm {
  hostname: string;
  port: string;
  enabled: boolean;
  password: string;
  remotePassword: string;
  authentication: string;
  lanOverrideIp: string;
  compressionMode: string;
  autoReconnect: boolean;
  reconnectSeconds: string;
  redirectTarget: boolean;
  comment: string;
}

export function linkFormOf(row: Row | null): LinkForm {
  return {
    hostname: row ? str(row.hostname) : '',
    port: row ? str(row.port) : '8888',
    enabled: row ? row.enabled === true : true,
    password: '',
    remotePassword: '',
    authentication: row ? str(row.authMode) || 'resolve' : 'resolve',
    lanOverrideIp: row ? str(row.lanOverrideIp) : '',
    compressionMode: row ? str(row.compressionMode) || 'auto' : 'auto',
    autoReconnect: row ? row.autoReconnect !== false : true,
    reconnectSeconds: row ? str(row.reconnectSeconds) : '60',
    redirectTarget: row ? row.redirectTarget !== false : true,
    comment: row ? str(row.comment) : '',
  };
}

// The create (POST) or update (PUT) document; null when a number is wrong.
export function linkRequest(form: LinkForm, creating: boolean): Record<string, Json> | null {
  const port = parseInteger(form.port);
  const seconds = parseInteger(form.reconnectSeconds);
  if (typeof port !== 'number' || port < 1 || port > 65535 || seconds === null) return null;
  const body: Record<string, Json> = {
    hostname: form.hostname.trim(),
    port,
    enabled: form.enabled,
    authentication: form.authentication,
    lanOverrideIp: form.lanOverrideIp.trim() || null,
    compressionMode: form.compressionMode,
    autoReconnect: form.autoReconnect,
    reconnectSeconds: seconds,
    redirectTarget: form.redirectTarget,
    comment: form.comment,
  };
  if (creating) body.password = form.password;
  else if (form.password !== '') body.password = form.password;
  if (form.remotePassword !== '') body.remotePassword = form.remotePassword;
  return body;
}

export default function LinkedServerManager({ row, onClose }: { row: Row | null; onClose: (saved: boolean) => void }) {
  const { api, tr } = useApp();
  const [form, setForm] = useState(linkFormOf(row));
  const [failure, setFailure] = useState<ApiFailure | string | null>(null);
  const [restart, setRestart] = useState(false);
  const set = (patch: Partial<LinkForm>) => setForm({ ...form, ...patch });

  const save = async (e: Event) => {
    e.preventDefault();
    const body = linkRequest(form, row === null);
    if (!body) return setFailure(tr.t('settings.invalidField', { field: tr.t('management.link.port') }));
    const r = await api.request(paths.linkedServers, { method: row === null ? 'POST' : 'PUT', body });
    if (!r.ok) return setFailure(r.failure);
    const needsRestart = typeof r.data === 'object' && r.data !== null && !Array.isArray(r.data) && (r.data as Row).restartRequired === true;
    if (needsRestart) setRestart(true);
    else onClose(true);
  };

  return (
    <Dialog title={row ? tr.t('management.link.edit', { host: str(row.hostname) }) : tr.t('management.link.add')} onClose={() => onClose(false)}>
      <form onSubmit={(e) => void save(e)}>
        <TextField label={tr.t('management.link.host')} value={form.hostname} onInput={(v) => set({ hostname: v })} name="link-host" />
        <TextField label={tr.t('management.link.port')} value={form.port} onInput={(v) => set({ port: v })} name="link-port" />
        <TextField label={tr.t('management.link.password')} value={form.password} onInput={(v) => set({ password: v })} type="password" name="link-password" autocomplete="new-password" />
        <TextField label={tr.t('management.link.remotePassword')} value={form.remotePassword} onInput={(v) => set({ remotePassword: v })} type="password" name="link-remote-password" autocomplete="new-password" />
        {row?.hasPassword === true ? <p class="muted">{tr.t('management.link.passwordKept')}</p> : null}
        <label class="field"><span>{tr.t('management.link.auth')}</span>
          <select value={form.authentication} onChange={(e) => set({ authentication: (e.currentTarget as HTMLSelectElement).value })}>
            {(['resolve', 'password'] as const).map((w) => <option value={w}>{tr.t(`management.link.authMode.${w}`)}</option>)}
          </select>
        </label>
        <label class="field"><span>{tr.t('management.link.compression')}</span>
          <select value={form.compressionMode} onChange={(e) => set({ compressionMode: (e.currentTarget as HTMLSelectElement).value })}>
            {(['auto', 'max', 'none'] as const).map((w) => <option value={w}>{tr.t(`management.link.compressionMode.${w}`)}</option>)}
          </select>
        </label>
        <TextField label={tr.t('management.link.lanOverride')} value={form.lanOverrideIp} onInput={(v) => set({ lanOverrideIp: v })} name="link-lan" />
        <TextField label={tr.t('management.link.reconnectSeconds')} value={form.reconnectSeconds} onInput={(v) => set({ reconnectSeconds: v })} name="link-reconnect" />
        <label class="field check"><input type="checkbox" checked={form.enabled} onChange={(e) => set({ enabled: (e.currentTarget as HTMLInputElement).checked })} /><span>{tr.t('management.link.enabled')}</span></label>
        <label class="field check"><input type="checkbox" checked={form.autoReconnect} onChange={(e) => set({ autoReconnect: (e.currentTarget as HTMLInputElement).checked })} /><span>{tr.t('management.link.autoReconnect')}</span></label>
        <label class="field check"><input type="checkbox" checked={form.redirectTarget} onChange={(e) => set({ redirectTarget: (e.currentTarget as HTMLInputElement).checked })} /><span>{tr.t('management.link.redirectTarget')}</span></label>
        <TextField label={tr.t('management.link.comment')} value={form.comment} onInput={(v) => set({ comment: v })} name="link-comment" />
        <ErrorText failure={failure} />
        {restart ? <p class="notice" role="status">{tr.t('settings.restartRequired')}</p> : null}
        <div class="row">
          <button type="submit">{tr.t('control.save')}</button>
          <button type="button" onClick={() => onClose(restart)}>{tr.t('control.close')}</button>
        </div>
      </form>
    </Dialog>
  );
}
