// The application shell: session first, then the server's status, then the
// screens. A 401 anywhere returns to the login form and, after logging in,
// to the same screen with its input kept (the screen stays mounted).
import { Fragment } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';

import { ApiClient, describeFailure, paths, type ApiFailure } from './core/api';
import { EventsHub, type EventsState } from './core/events';
import { browserLocale, Translator } from './core/i18n';
import { decodeSession, decodeStatus, type ServerStatus, type Session } from './core/status';
import { DEFAULT_LIST_POLICY } from './core/paging';
import { isObject } from './core/json';
import { Ctx, type AppContext } from './components/context';
import { Login } from './features/login/login';
import { DEFAULT_SCREEN, navigationRoutes, routeOf, screenOf, type Outlet, type Screen } from './routes';

const api = new ApiClient();
const hub = new EventsHub();

const fallbackStatus = (locale: string): ServerStatus => ({
  serverHostname: location.hostname,
  serverTimezone: 'UTC',
  serverVersion: '',
  locale,
  locales: ['ja', 'en'],
  localeNames: { en: 'English', ja: '日本語' },
  localeEntries: null,
  retentionDays: 90,
  routes: null,
  listPolicy: DEFAULT_LIST_POLICY,
});

export function App() {
  const [session, setSession] = useState<Session | null>(null);
  const [status, setStatus] = useState<ServerStatus | null>(null);
  const [startFailure, setStartFailure] = useState<ApiFailure | null>(null);
  const [screen, setScreen] = useState<Screen | null>(screenOf(location.pathname));
  const [socketState, setSocketState] = useState<EventsState>('closed');
  const [loginNeeded, setLoginNeeded] = useState(false);
  const [authEpoch, setAuthEpoch] = useState(0);
  const [serverName, setServerName] = useState<string | null>(null);
  const loginTr = useMemo(() => new Translator(browserLocale(navigator.languages ?? [navigator.language])), []);

  const loadSession = async () => {
    const r = await api.get(paths.session);
    if (!r.ok) {
      setStartFailure(r.failure);
      return;
    }
    const s = decodeSession(r.data);
    if (!s) return;
    api.csrfToken = s.csrfToken;
    setSession(s);
    setLoginNeeded(!s.authenticated);
    if (s.authenticated) await loadStatus();
  };

  const loadStatus = async () => {
    const [r, named] = await Promise.all([api.get(paths.status), api.get(paths.family('server-name'))]);
    const decoded = r.ok ? decodeStatus(r.data) : null;
    // Without the status document the page keeps the browser's language.
    setStatus(decoded ?? fallbackStatus(status?.locale ?? loginTr.locale));
    // The header names the server as its clients know it: its display name,
    // else its name; the machine's name only when neither is set.
    const doc = named.ok && isObject(named.data) ? named.data : {};
    setServerName([doc.displayName, doc.serverName].find((n): n is string => typeof n === 'string' && n.trim() !== '') ?? null);
  };

  useEffect(() => {
    api.onUnauthorized = () => setLoginNeeded(true);
    hub.onAuthLost = () => setLoginNeeded(true);
    hub.onState = setSocketState;
    const pop = () => setScreen(screenOf(location.pathname));
    addEventListener('popstate', pop);
    void loadSession();
    return () => removeEventListener('popstate', pop);
  }, []);

  useEffect(() => {
    if (session?.authenticated && !loginNeeded) {
      hub.connect(EventsHub.url(location));
      return () => hub.close();
    }
    return undefined;
  }, [session?.authenticated, loginNeeded]);

  const tr = useMemo(
    () => (status ? new Translator(status.locale, status.localeEntries ?? undefined) : loginTr),
    [status, loginTr],
  );

  useEffect(() => {
    document.documentElement.lang = tr.locale === 'ja' ? 'ja' : 'en';
  }, [tr]);

  const navigate = (next: Screen) => {
    const path = routeOf(next).path;
    if (location.pathname !== path) history.pushState(null, '', path);
    setScreen(next);
  };

  if (startFailure && !session) {
    const text = describeFailure((k, p) => loginTr.t(k, p), startFailure);
    return (
      <main class="start">
        <h1 class="brand">{loginTr.t('brand')}</h1>
        <p class="error" role="alert">{text}</p>
        <button type="button" onClick={() => { setStartFailure(null); void loadSession(); }}>{loginTr.t('control.retry')}</button>
      </main>
    );
  }
  if (!session) return <main class="start"><p role="status">{loginTr.t('start.loading')}</p></main>;

  const login = (
    <Login
      api={api}
      tr={tr}
      onDone={(s) => {
        api.csrfToken = s.csrfToken;
        setSession(s);
        setLoginNeeded(false);
        setAuthEpoch((n) => n + 1);
        if (!status) void loadStatus();
      }}
    />
  );
  if (!session.authenticated || !status) return loginNeeded || !session.authenticated ? login : <main class="start"><p role="status">{tr.t('start.loading')}</p></main>;

  const ctx: AppContext = { api, tr, status, session, hub, navigate, authEpoch, loginNeeded };
  const current = routeOf(screen ?? DEFAULT_SCREEN);
  // After a change of the server's name or language the header and the
  // language follow at once; once a password is set, the banner that says
  // there is none goes (the next request asks for the login).
  const outlet: Outlet = {
    reloadStatus: () => void loadStatus(),
    accessSaved: (passwordConfigured) => { if (passwordConfigured && session.bypass) setSession({ ...session, bypass: false }); },
  };
  const logout = async () => {
    await api.post(paths.logout);
    hub.close();
    api.csrfToken = null;
    setSession({ ...session, authenticated: false, bypass: false, csrfToken: null, username: null });
    setLoginNeeded(true);
  };

  return (
    <Ctx.Provider value={ctx}>
      {loginNeeded ? <div class="overlay">{login}</div> : null}
      <div class="layout" aria-hidden={loginNeeded ? 'true' : undefined}>
        <header class="top">
          <span class="brand">{tr.t('brand')}</span>
          <span class="muted" data-testid="server-name">{serverName ?? status.serverHostname} · {status.serverVersion}</span>
          <span class={`socket socket-${socketState}`} role="status">{tr.t(`socket.${socketState}`)}</span>
          <span class="spacer" />
          <span>{session.bypass ? tr.t('auth.bypassUser') : session.username}</span>
          <button type="button" onClick={() => void logout()}>{tr.t('auth.logout')}</button>
        </header>
        {session.bypass ? <p class="warning" role="note">{tr.t('auth.bypassWarning')}</p> : null}
        <nav aria-label={tr.t('nav.label')}>
          {navigationRoutes(status.routes).map((r) => (
            <a
              href={r.path}
              aria-current={current.id === r.id ? 'page' : undefined}
              onClick={(e) => { e.preventDefault(); navigate(r.id); }}
            >
              {tr.t(r.labelKey)}
            </a>
          ))}
        </nav>
        <main>
          {screen === null ? <p role="alert" class="error">{tr.t('error.unknownPage')}</p> : null}
          {/* Keyed by the route: two screens of one kind (two views loaded on
              demand) never share their state. */}
          <Fragment key={current.id}>{current.view(outlet)}</Fragment>
        </main>
      </div>
    </Ctx.Provider>
  );
}
