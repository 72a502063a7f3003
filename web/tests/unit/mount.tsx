// What the component tests render into: an application context with a
// client that answers every request with an empty document, and a mount
// point added to the page (the tests empty the page after each one).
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
  };
}

export function mount(node: preact.ComponentChildren, ctx: AppContext = testContext()) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  render(<Ctx.Provider value={ctx}>{node}</Ctx.Provider>, root);
  return root;
}
