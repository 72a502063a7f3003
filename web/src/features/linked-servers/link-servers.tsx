// Linked servers: the list with live state, connect now, delete, the link
// runtime settings and the redirect settings; the editor of one linked
// server is loaded on demand.
import { useState } from 'preact/hooks';

import { paths } from '../../core/api';
import { decodeLinkedServer, type LinkedServerRow } from '../../core/lists';
import { useApp } from '../../components/context';
import { useOutcome } from '../../components/actions';
import { SettingsEditor } from '../../components/editor';
import { Lazy } from '../../components/lazy';
import { Confirm, PagedList, Section, str } from '../../components/ui';

type Row = LinkedServerRow;

export default function LinkServers() {
  const { api, tr } = useApp();
  const { report, view } = useOutcome();
  const [editing, setEditing] = useState<{ row: Row | null; reload: () => void } | null>(null);
  const [deleting, setDeleting] = useState<{ row: Row; reload: () => void } | null>(null);
  return (
    <div class="screen">
      <Section title={tr.t('views.linkServers')}>
        {view}
        <PagedList
          label={tr.t('views.linkServers')}
          path={paths.linkedServers}
          decode={decodeLinkedServer}
          rowKey={(r) => r.id}
          columns={[
            { key: 'hostname', label: tr.t('management.link.host') },
            { key: 'port', label: tr.t('management.link.port') },
            { key: 'state', label: tr.t('management.link.state') },
            { key: 'lastError', label: tr.t('management.link.lastError') },
            { key: 'userCount', label: tr.t('management.link.users') },
            { key: 'enabled', label: tr.t('management.link.enabled') },
            { key: 'hasPassword', label: tr.t('management.link.hasPassword') },
            { key: 'comment', label: tr.t('management.link.comment') },
          ]}
          actions={(_, reload) => <button type="button" onClick={() => setEditing({ row: null, reload })}>{tr.t('control.add')}</button>}
          rowActions={(row, reload) => (
            <>
              <button type="button" onClick={() => setEditing({ row, reload })}>{tr.t('control.edit')}</button>
              <button type="button" onClick={() => void api.post(paths.linkedServersConnect, { hostname: row.hostname, port: row.port }).then(report)}>{tr.t('management.link.connect')}</button>
              <button type="button" class="danger" onClick={() => setDeleting({ row, reload })}>{tr.t('control.delete')}</button>
            </>
          )}
        />
      </Section>
      <SettingsEditor path={paths.linkSettings} title={tr.t('management.link.settings')} />
      <SettingsEditor path={paths.redirectSettings} title={tr.t('management.link.redirect')} />
      {editing ? <Lazy load={() => import('./linked-server-manager')} props={{ row: editing.row, onClose: (saved: boolean) => { if (saved) editing.reload(); setEditing(null); } }} /> : null}
      {deleting ? (
        <Confirm title={tr.t('control.delete')} text={tr.t('management.link.deleteConfirm', { host: deleting.row.hostname })}
          onNo={() => setDeleting(null)}
          onYes={() => { const d = deleting; setDeleting(null); void api.del(paths.linkedServers, { hostname: d.row.hostname, port: d.row.port }).then((r) => { report(r); d.reload(); }); }} />
      ) : null}
    </div>
  );
}
