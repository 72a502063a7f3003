// The login form. Without a configured password the server admits the
// local administrator without one; the form then only explains that.
import { useState } from 'preact/hooks';

import { describeFailure, paths, type ApiClient, type ApiFailure } from '../../core/api';
import type { Translator } from '../../core/i18n';
import { decodeSession, type Session } from '../../core/status';

export function Login({ api, tr, onDone }: { api: ApiClient; tr: Translator; onDone: (s: Session) => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const r = await api.post(paths.login, { username, password });
    setBusy(false);
    setPassword('');
    if (!r.ok) {
      setFailure(r.failure);
      return;
    }
    const s = decodeSession(r.data);
    if (s?.authenticated) onDone(s);
  };

  const failureText = failure
    ? failure.code === 'admin_authentication_required'
      ? tr.t('auth.failed')
      : describeFailure((k, p) => tr.t(k, p), failure)
    : null;

  return (
    <main class="start">
      <form class="login" onSubmit={(e) => void submit(e)} aria-labelledby="login-title">
        <h1 class="brand" id="login-title">{tr.t('auth.title')}</h1>
        <label class="field">
          <span>{tr.t('auth.username')}</span>
          <input name="username" autocomplete="username" value={username} required
            onInput={(e) => setUsername((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>{tr.t('auth.password')}</span>
          <input name="password" type="password" autocomplete="current-password" value={password} required
            onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} />
        </label>
        {failureText ? <p class="error" role="alert">{failureText}</p> : null}
        <button type="submit" disabled={busy}>{tr.t('auth.login')}</button>
      </form>
    </main>
  );
}
