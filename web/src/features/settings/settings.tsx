// All settings: every settings family, the server-side pages (log output,
// points, SMTP, access rules, UI locale, administration HTTPS, dynamic DNS,
// reachability, backup and restore, import) on one screen with its own
// section list.
import { useEffect, useRef, useState } from 'preact/hooks';

import { paths, settingsFamilies, type ApiResult } from '../../core/api';
import { isObject, type Json } from '../../core/json';
import { decodeAccessRules } from '../../core/lists';
import { useApp, type AppContext } from '../../components/context';
import { type FormValues } from '../../core/settings-form';
import { formatCount, formatTime } from '../../core/status';
import { formatBytes } from '../operations/kpi';
import { useResource } from '../../components/resource';
import { DocPanel, DocView } from '../../components/doc';
import { SettingsEditor, TextList } from '../../components/editor';
import { useOutcome } from '../../components/actions';
import { Confirm, ErrorText, Notice, Section, str, TextField } from '../../components/ui';

function ActionButton({ path, label, body, confirm }: { path: string; label: string; body?: unknown; confirm?: string }) {
  const { api } = useApp();
  const { report, view } = useOutcome();
  const [asking, setAsking] = useState(false);
  const [answer, setAnswer] = useState<Json | undefined>(undefined);
  const run = async () => {
    setAsking(false);
    const r = await api.post(path, body ?? {});
    if (report(r) && r.ok) setAnswer(r.data);
  };
  return (
    <div class="action">
      <button type="button" onClick={() => (confirm ? setAsking(true) : void run())}>{label}</button>
      {view}
      {answer !== undefined && answer !== null ? <DocView value={answer} /> : null}
      {asking && confirm ? <Confirm title={label} text={confirm} onYes={() => void run()} onNo={() => setAsking(false)} /> : null}
    </div>
  );
}

function UiLocale({ onLocale }: { onLocale: () => void }) {
  const { api, tr, status } = useApp();
  const { report, view, setOutcome } = useOutcome();
  const stored = useResource(() => api.get(paths.uiLocale), []);
  // Until the stored choice has arrived the control stays shut: a choice
  // made earlier would be overwritten by it, and saved without a revision.
  const loaded = stored.settled;
  const [chosen, setLocale] = useState<string | null>(null);
  const locale = chosen ?? (isObject(stored.data) && typeof stored.data.locale === 'string' ? stored.data.locale : status.locale);
  // The notice of a switch is worded when shown, so that it speaks the
  // language the interface has just switched to.
  const [switched, setSwitched] = useState<string | null>(null);
  const save = async () => {
    const r = await api.put(paths.uiLocale, { locale }, stored.etag);
    setSwitched(null);
    if (!r.ok) return void report(r);
    setOutcome(null);
    if (r.etag) stored.replace(stored.data ?? null, r.etag);
    setSwitched(locale);
    onLocale();
  };
  return (
    <Section title={tr.t('settings.uiLocale')}>
      <p class="muted">{tr.t('settings.uiLocaleServerWide')}</p>
      <label class="field">
        <span>{tr.t('settings.uiLocale')}</span>
        <select name="ui-locale" value={locale} disabled={!loaded} onChange={(e) => setLocale((e.currentTarget as HTMLSelectElement).value)}>
          {status.locales.map((l) => <option value={l}>{status.localeNames[l] ?? l}</option>)}
        </select>
      </label>
      <button type="button" disabled={!loaded} onClick={() => void save()}>{tr.t('control.save')}</button>
      {view}
      {switched !== null ? <Notice text={tr.t('empty.uiLocaleSwitched', { language: status.localeNames[switched] ?? switched })} /> : null}
    </Section>
  );
}

// The access rules' action words, as the route names them.
export const RULE_ACTIONS = ['deny-always', 'deny-bad-auth', 'clear-consent', 'reflect-ban'] as const;
// The kinds of value the server reads a rule as.
export const RULE_KINDS = ['hostname', 'ipv4', 'ipv6', 'cidr', 'netmask'] as const;

function AccessRules() {
  const { api, tr } = useApp();
  const { report, view } = useOutcome();
  const stored = useResource(() => api.get(paths.accessRules), []);
  const list = stored.data === undefined ? undefined : decodeAccessRules(stored.data);
  const failure = stored.failure
    ?? (list === null ? tr.t('error.badAnswer') : list && list.unreadable > 0 ? tr.t('table.unreadable', { count: list.unreadable }) : null);
  const rules = list?.rows ?? [];
  const load = stored.reload;
  const [value, setValue] = useState('');
  const [action, setAction] = useState<string>('deny-always');
  const actionLabel = (word: string) => (tr.has(`settings.ruleAction.${word}`) ? tr.t(`settings.ruleAction.${word}`) : word);
  return (
    <Section title={tr.t('settings.accessRules')}>
      {typeof failure !== 'string' && failure?.status === 404 ? <p class="muted">{tr.t('error.notAvailable')}</p> : <ErrorText failure={failure} />}
      {view}
      <table aria-label={tr.t('settings.accessRules')}>
        <tbody>
          {rules.map((r) => (
            <tr>
              <td>{r.value}</td>
              <td>{r.kind === null ? '' : tr.has(`settings.ruleKind.${r.kind}`) ? tr.t(`settings.ruleKind.${r.kind}`) : r.kind}</td>
              <td>{actionLabel(r.action)}</td>
              <td>
                <button type="button" onClick={() => void api.post(paths.accessRule(r.id), { enabled: !r.enabled }).then((x) => { report(x); void load(); })}>
                  {r.enabled ? tr.t('control.disable') : tr.t('control.enable')}
                </button>
                <button type="button" onClick={() => void api.del(paths.accessRule(r.id)).then((x) => { report(x); void load(); })}>{tr.t('control.delete')}</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <form class="row" onSubmit={(e) => { e.preventDefault(); void api.post(paths.accessRules, { value, action, enabled: true }).then((x) => { if (report(x)) setValue(''); void load(); }); }}>
        <TextField label={tr.t('settings.ruleValue')} value={value} onInput={setValue} name="rule-value" />
        <label class="field">
          <span>{tr.t('settings.ruleAction')}</span>
          <select name="rule-action" value={action} onChange={(e) => setAction((e.currentTarget as HTMLSelectElement).value)}>
            {RULE_ACTIONS.map((a) => <option value={a}>{actionLabel(a)}</option>)}
          </select>
        </label>
        <button type="submit">{tr.t('control.add')}</button>
      </form>
    </Section>
  );
}

function Backup() {
  const { api, tr, status: server } = useApp();
  const { report, view } = useOutcome();
  const { data: doc, failure, reload: load } = useResource(() => api.get(paths.backup), []);
  const [restore, setRestore] = useState<string | null>(null);
  const generations = isObject(doc) && Array.isArray(doc.generations) ? doc.generations.filter(isObject) : [];
  return (
    <Section title={tr.t('settings.backup')}>
      {failure?.status === 404 ? <p class="muted">{tr.t('error.notAvailable')}</p> : <ErrorText failure={failure} />}
      {view}
      <button type="button" onClick={() => void api.post(paths.backupRun).then((r) => { report(r); void load(); })}>{tr.t('settings.backupNow')}</button>
      <ul class="generations" aria-label={tr.t('settings.generations')}>
        {generations.map((g) => (
          <li>
            <span>{tr.t('settings.generation', {
              date: typeof g.createdAt === 'string' ? formatTime(g.createdAt, tr.intlLocale, server.serverTimezone) : '–',
              size: typeof g.sizeBytes === 'number' || typeof g.sizeBytes === 'bigint' ? formatBytes(Number(g.sizeBytes), tr.intlLocale) : '–',
              users: typeof g.registeredUsers === 'number' || typeof g.registeredUsers === 'bigint' ? formatCount(g.registeredUsers, tr.intlLocale) : '–',
            })}</span>{' '}
            <span class="muted">{str(g.fileName)}</span>{' '}
            <button type="button" onClick={() => setRestore(str(g.fileName))}>{tr.t('settings.restore')}</button>
          </li>
        ))}
      </ul>
      {isObject(doc) ? <details><summary>{tr.t('settings.details')}</summary><DocView value={Object.fromEntries(Object.entries(doc).filter(([k]) => k !== 'generations'))} /></details> : null}
      <form onSubmit={(e) => {
        e.preventDefault();
        const input = (e.currentTarget as HTMLFormElement).elements.namedItem('restore-file') as HTMLInputElement;
        const file = input.files?.[0];
        if (!file) return;
        void api.upload(paths.restoreFile, file).then(report);
      }}>
        <label class="field"><span>{tr.t('settings.restoreFile')}</span><input type="file" name="restore-file" /></label>
        <button type="submit">{tr.t('settings.upload')}</button>
      </form>
      {restore ? <Confirm title={tr.t('settings.restore')} text={tr.t('settings.restoreWarning', { name: restore })}
        onYes={() => { void api.post(paths.restoreGeneration, { fileName: restore }).then(report); setRestore(null); }} onNo={() => setRestore(null)} /> : null}
    </Section>
  );
}

// The import from another server's data folder; polled once a second while
// the import job is busy. The scan offers the folder's targets; the preview
// and the apply carry the ones chosen here.
const importBusyStates = ['hashing', 'writing', 'restarting'];
function Import() {
  const { api, tr, loginNeeded } = useApp();
  const { report, view } = useOutcome();
  const { data: status, failure, reload: load } = useResource(() => api.get(paths.importStatus), []);
  const pickerState = useResource(() => api.get(paths.importFolderPicker), []);
  const picker = isObject(pickerState.data) && pickerState.data.available === true;
  const [folder, setFolder] = useState('');
  const [scan, setScan] = useState<Json | undefined>(undefined);
  const [chosen, setChosen] = useState<string[]>([]);
  const [preview, setPreview] = useState<Json | undefined>(undefined);
  const job = isObject(status) && isObject(status.job) ? status.job : undefined;
  const busy = job !== undefined && typeof job.state === 'string' && importBusyStates.includes(job.state);
  useEffect(() => {
    if (!busy || loginNeeded) return undefined;
    const id = setInterval(() => void load(), 1000);
    return () => clearInterval(id);
  }, [busy, loginNeeded]);
  if (failure?.status === 404) return <Section title={tr.t('settings.import')}><p class="muted">{tr.t('error.notAvailable')}</p></Section>;
  const offered = isObject(scan) && Array.isArray(scan.targets) ? scan.targets.filter((t): t is string => typeof t === 'string') : [];
  const previewId = isObject(preview) ? preview.previewId : undefined;
  const toggle = (target: string, on: boolean) => setChosen((c) => (on ? [...c.filter((t) => t !== target), target] : c.filter((t) => t !== target)));
  return (
    <Section title={tr.t('settings.import')}>
      <ErrorText failure={failure} />
      {view}
      {status !== undefined ? <DocView value={status} /> : null}
      <TextField label={tr.t('settings.importFolder')} value={folder} onInput={setFolder} name="import-folder" />
      {picker ? <button type="button" onClick={() => void api.post(paths.importFolderPicker).then((r) => { if (report(r) && r.ok && isObject(r.data) && typeof r.data.folder === 'string') setFolder(r.data.folder); })}>{tr.t('settings.pickFolder')}</button> : null}
      <button type="button" onClick={() => void api.post(paths.importScan, { folder }).then((r) => {
        if (!report(r) || !r.ok) return;
        setScan(r.data);
        setPreview(undefined);
        const targets = isObject(r.data) && Array.isArray(r.data.targets) ? r.data.targets : [];
        setChosen(targets.filter((t): t is string => typeof t === 'string' && t !== 'settings' && t !== 'channels'));
      })}>{tr.t('settings.scan')}</button>
      {scan !== undefined ? <DocView value={scan} /> : null}
      {offered.map((target) => (
        <label key={target}><input type="checkbox" name={`import-target-${target}`} checked={chosen.includes(target)}
          onChange={(e) => toggle(target, (e.target as HTMLInputElement).checked)} /> {target}</label>
      ))}
      {scan !== undefined ? <button type="button" onClick={() => void api.post(paths.importPreview, { folder, targets: chosen }).then((r) => { if (report(r) && r.ok) setPreview(r.data); })}>{tr.t('settings.preview')}</button> : null}
      {preview !== undefined ? <DocView value={preview} /> : null}
      {previewId !== undefined ? <button type="button" class="danger" onClick={() => void api.post(paths.importApply, { folder, previewId }).then((r) => { report(r); setPreview(undefined); void load(); })}>{tr.t('settings.apply')}</button> : null}
    </Section>
  );
}

// The word the link status names as its service when BRELLIX_PELLAR_OFFLINE
// switches the link off: nothing is sent to the service then, so an answer
// that the service could not be reached is that state, not a network fault.
const kOfflineService = 'offline';

function DynamicDns() {
  const { api, tr, authEpoch } = useApp();
  const { report: reportOutcome, view, setOutcome } = useOutcome();
  const status = useResource(() => api.get(paths.pellar), [authEpoch]);
  const offline = isObject(status.data) && status.data.service === kOfflineService;
  const report = (r: ApiResult) => {
    if (offline && !r.ok && r.failure.code === 'pellar_unreachable') {
      setOutcome({ ok: true, text: tr.t('settings.dynamicDnsOffline') });
      return false;
    }
    return reportOutcome(r);
  };
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [hostname, setHostname] = useState('');
  const [domain, setDomain] = useState('');
  const [fqdns, setFqdns] = useState<string[]>([]);
  return (
    <>
      <DocPanel path={paths.pellar} title={tr.t('settings.dynamicDns')} />
      {offline ? <p class="muted" role="status">{tr.t('settings.dynamicDnsOffline')}</p> : null}
      <Section title={tr.t('settings.dynamicDnsAccount')}>
        {view}
        <TextField label={tr.t('management.email')} value={email} onInput={setEmail} name="pellar-email" />
        <TextField label={tr.t('auth.password')} value={password} onInput={setPassword} type="password" name="pellar-password" autocomplete="new-password" />
        <div class="row">
          <button type="button" onClick={() => void api.put(paths.pellarAccount, { email, password }).then((r) => { report(r); setPassword(''); })}>{tr.t('control.save')}</button>
          <button type="button" onClick={() => void api.del(paths.pellarAccount).then(report)}>{tr.t('control.delete')}</button>
          <button type="button" onClick={() => void api.post(paths.pellarRegistration, { email, locale: tr.locale === 'ja' ? 'ja' : 'en' }).then(report)}>{tr.t('settings.register')}</button>
          <button type="button" onClick={() => void api.del(paths.pellarRegistration).then(report)}>{tr.t('settings.cancelRegistration')}</button>
        </div>
        <TextField label={tr.t('settings.hostname')} value={hostname} onInput={setHostname} name="pellar-host" />
        <TextField label={tr.t('settings.domain')} value={domain} onInput={setDomain} name="pellar-domain" />
        <div class="row">
          <button type="button" onClick={() => void api.get(paths.pellarAvailability, { name: hostname, domain }).then(report)}>{tr.t('settings.checkAvailability')}</button>
          <button type="button" onClick={() => void api.post(paths.pellarHosts, { hostname, domain }).then(report)}>{tr.t('control.add')}</button>
          <button type="button" onClick={() => void api.post(paths.pellarUpdate).then(report)}>{tr.t('settings.pellarLink.updateNow')}</button>
        </div>
        <fieldset class="field">
          <legend>{tr.t('settings.fqdns')}</legend>
          <TextList name="pellar-fqdns" label={tr.t('settings.fqdns')} entries={fqdns} onChange={setFqdns} />
        </fieldset>
        <button type="button" onClick={() => void api.put(paths.pellarHost, { fqdns: fqdns.map((f) => f.trim()).filter(Boolean) }).then(report)}>{tr.t('control.save')}</button>
        <div class="row">
          <button type="button" onClick={() => void api.put(paths.pellarIpv6, { registerIpv6: true }).then(report)}>{tr.t('settings.ipv6On')}</button>
          <button type="button" onClick={() => void api.del(paths.pellarIpv6).then(report)}>{tr.t('settings.ipv6Off')}</button>
        </div>
      </Section>
      {status.settled && !offline ? (
        <>
          <DocPanel path={paths.pellarHosts} title={tr.t('settings.hosts')} states={{ not_linked: tr.t('empty.dynamicDnsNotLinked') }} />
          <DocPanel path={paths.pellarDomains} title={tr.t('settings.domains')} />
        </>
      ) : null}
    </>
  );
}

// The protocol language template: its instructions (the leading comment
// lines) as text, and the whole file as a download.
export function templateInstructions(template: string): string[] {
  const lines: string[] = [];
  for (const line of template.split('\n')) {
    if (!line.startsWith(';')) break;
    lines.push(line.replace(/^; ?/, ''));
  }
  return lines;
}

function LanguageTemplate() {
  const { api, tr } = useApp();
  const { data, failure } = useResource(() => api.get(paths.protocolTemplate), []);
  const lines = typeof data === 'string' ? templateInstructions(data) : [];
  return (
    <Section title={tr.t('settings.template')}>
      <ErrorText failure={failure} />
      <div class="template-instructions">
        {lines.map((line) => (
          <p>{line}</p>
        ))}
      </div>
      <a href={paths.protocolTemplate} download="template.lng">{tr.t('settings.templateDownload')}</a>
    </Section>
  );
}

type Page = { id: string; title: string; render: () => preact.JSX.Element };

// What a family's page says when the server takes the values but will not
// do all they ask. Other computers reach the administration page over
// HTTPS only: "Local network" and "Internet" refuse them until a certificate
// is installed, and the page says so before and after a save.
const FAMILY_WARNINGS: Partial<Record<string, (tr: AppContext['tr']) => (values: FormValues, doc: Json | undefined) => string | null>> = {
  'admin-access': (tr) => (values, doc) => {
    const exposure = String(values.exposure ?? 'loopback');
    if (exposure === 'loopback' || (isObject(doc) && doc.httpsUsable === true)) return null;
    return tr.t('settings.adminAccess.refusedWithoutHttps', {
      exposure: tr.t(`choice.exposure.${exposure}`), section: tr.t('settings.adminHttps'),
    });
  },
};

export function Settings({ onLocale, onAccess }: { onLocale: () => void; onAccess?: (passwordConfigured: boolean) => void }) {
  const { tr } = useApp();
  const familyPages: Page[] = settingsFamilies.map((name) => ({
    id: name,
    title: tr.t(`settings.family.${name}`),
    render: () => (
      <>
        <SettingsEditor path={paths.family(name)} title={tr.t(`settings.family.${name}`)} warn={FAMILY_WARNINGS[name]?.(tr)}
          onSaved={name === 'server-name' ? onLocale
            : name === 'admin-access' ? (doc) => onAccess?.(isObject(doc) && doc.passwordConfigured === true) : undefined} />
        {name === 'upnp' ? <ActionButton path={paths.upnpRun} label={tr.t('settings.upnpRun')} /> : null}
        {name === 'protocol-language' ? <LanguageTemplate /> : null}
        {name === 'zozi-diz-tls' ? <DocPanel path={paths.zoziDizCertificate} title={tr.t('settings.certificate')} /> : null}
      </>
    ),
  }));
  const pages: Page[] = [
    { id: 'ui-locale', title: tr.t('settings.uiLocale'), render: () => <UiLocale onLocale={onLocale} /> },
    ...familyPages,
    { id: 'log-output', title: tr.t('settings.logOutput'), render: () => <SettingsEditor path={paths.logOutput} title={tr.t('settings.logOutput')} /> },
    { id: 'points', title: tr.t('settings.points'), render: () => <SettingsEditor path={paths.pointSettings} title={tr.t('settings.points')} /> },
    { id: 'smtp', title: tr.t('settings.smtp'), render: () => (<><SettingsEditor path={paths.smtp} title={tr.t('settings.smtp')} /><ActionButton path={paths.smtpTest} label={tr.t('settings.smtpTest')} /></>) },
    { id: 'generated-password', title: tr.t('settings.generatedPassword'), render: () => <SettingsEditor path={paths.generatedPassword} title={tr.t('settings.generatedPassword')} /> },
    { id: 'tolvane-compat', title: tr.t('settings.tolvaneCompat'), render: () => <SettingsEditor path={paths.tolvaneCompat} title={tr.t('settings.tolvaneCompat')} /> },
    { id: 'startup-registration', title: tr.t('settings.startupRegistration'), render: () => <SettingsEditor path={paths.startupRegistration} title={tr.t('settings.startupRegistration')} /> },
    { id: 'access-rules', title: tr.t('settings.accessRules'), render: () => <AccessRules /> },
    {
      id: 'admin-https', title: tr.t('settings.adminHttps'), render: () => (
        <>
          <SettingsEditor path={paths.adminHttps} title={tr.t('settings.adminHttps')} />
          <ActionButton path={paths.adminHttpsCheck} label={tr.t('settings.adminHttpsCheck')} />
          <ActionButton path={paths.adminHttpsApply} label={tr.t('settings.adminHttpsApply')} />
        </>
      ),
    },
    // The tray's dynamic-DNS notices send the operator to this section by its name.
    { id: 'dynamic-dns', title: tr.t('settings.section.connection'), render: () => <DynamicDns /> },
    {
      id: 'reachability', title: tr.t('settings.reachability'), render: () => (
        <>
          <DocPanel path={paths.externalAddress} title={tr.t('settings.externalAddress')} />
          <DocPanel path={paths.serverNameCheck} title={tr.t('settings.serverNameCheck')} />
          <ActionButton path={paths.portVerification} label={tr.t('settings.portVerification')} />
        </>
      ),
    },
    { id: 'backup', title: tr.t('settings.backup'), render: () => <Backup /> },
    { id: 'import', title: tr.t('settings.import'), render: () => <Import /> },
  ];
  const initial = new URLSearchParams(location.search).get('section') ?? 'ui-locale';
  const [current, setCurrent] = useState(pages.some((p) => p.id === initial) ? initial : 'ui-locale');
  const page = pages.find((p) => p.id === current) ?? pages[0]!;
  // A section chosen low in the side list opens with its top in view, not
  // above the window where the page was scrolled to reach the button.
  const pane = useRef<HTMLDivElement>(null);
  const chosen = useRef(false);
  useEffect(() => {
    const top = pane.current?.getBoundingClientRect().top;
    if (chosen.current && top !== undefined && top < 0) pane.current?.scrollIntoView?.({ block: 'start' });
  }, [current]);
  return (
    <div class="screen settings">
      <h1>{tr.t('views.settings')}</h1>
      <div class="split">
        <nav class="side" aria-label={tr.t('settings.sections')}>
          {pages.map((p) => (
            <button type="button" class={p.id === current ? 'active' : ''} aria-current={p.id === current ? 'page' : undefined}
              onClick={() => { chosen.current = true; setCurrent(p.id); history.replaceState(null, '', `${location.pathname}?section=${p.id}`); }}>
              {p.title}
            </button>
          ))}
        </nav>
        <div class="pane" key={page.id} ref={pane}>{page.render()}</div>
      </div>
    </div>
  );
}
