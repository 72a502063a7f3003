// What the component tests render into: an application context with a
// client that answers every request with an empty document, and a mount
// point added to the page (the tests empty the page after each one); a
// client whose answers a test chooses, and waits on what the page draws.
import { render } from 'preact';

import { Ctx, type AppContext } from '../../src/components/context';
import { ApiClient } from '../../src/core/api';
import { EventsHub } from '../../src/core/events';
import { Translator } from '../../src/core/i18n';
import { decodeStatus } from '../../src/core/status';

export function testContext(locale = 'en'): AppContext {
  return {
    api: new ApiClient(async () => new Response('{}')),
    tr: new Translator(locale),
    status: decodeStatus({ locale, serverTimezone: 'UTC' })!,
    session: { authenticated: true, bypass: false, username: 'a', csrfToken: null, passwordRequired: true },
    hub: new EventsHub(),
    navigate: () => {},
    authEpoch: 0,
    loginNeeded: false,
  };
}

export function mount(node: preact.ComponentChildren, ctx: AppContext = testContext()) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  render(<Ctx.Provider value={ctx}>{node}</Ctx.Provider>, root);
  return root;
}

export type Answer = { status?: number; body: unknown; etag?: string };

// A client whose answers are chosen by method and path (the query left
// off); what it was sent is kept.
export function answering(route: (method: string, path: string, body: unknown) => Answer) {
  const sent: { method: string; path: string; body: unknown }[] = [];
  const api = new ApiClient(async (input, init) => {
    const method = init?.method ?? 'GET';
    const path = String(input).split('?')[0]!;
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    sent.push({ method, path, body });
    const a = route(method, path, body);
    const headers: Record<string, string> = { 'content-type': 'application/json' };
    if (a.etag) headers.ETag = a.etag;
    return new Response(a.body === undefined ? '' : JSON.stringify(a.body), { status: a.status ?? 200, headers });
  });
  return { api, sent };
}

export async function until<T>(find: () => T | null | undefined | false): Promise<T> {
  for (let i = 0; i < 200; i++) {
    const found = find();
    if (found) return found;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('not rendered');
}

// Types into a field and lets the page draw the change before the next step.
export async function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await new Promise((r) => setTimeout(r, 10));
}
