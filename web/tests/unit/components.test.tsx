import { render } from 'preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Ctx, type AppContext } from '../../src/components/context';
import { DocView } from '../../src/components/doc';
import { Confirm } from '../../src/components/ui';
import { ApiClient } from '../../src/core/api';
import { EventsHub } from '../../src/core/events';
import { Translator } from '../../src/core/i18n';
import { decodeStatus } from '../../src/core/status';

const ctx: AppContext = {
  api: new ApiClient(async () => new Response('{}')),
  tr: new Translator('en'),
  status: decodeStatus({ locale: 'en', serverTimezone: 'UTC' })!,
  session: { authenticated: true, bypass: false, username: 'a', csrfToken: null, passwordRequired: true },
  hub: new EventsHub(),
  navigate: () => {},
  authEpoch: 0,
};

function mount(node: preact.ComponentChildren) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  render(<Ctx.Provider value={ctx}>{node}</Ctx.Provider>, root);
  return root;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('components', () => {
  it('renders text from clients and peers as text, never as markup', () => {
    const root = mount(<DocView value={{ topic: '<img src=x onerror="alert(1)">', nested: { name: '<b>bold</b>' } }} />);
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('b')).toBeNull();
    expect(root.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(root.textContent).toContain('<b>bold</b>');
  });

  it('closes a dialog with Escape and focuses its first control', async () => {
    const no = vi.fn();
    const yes = vi.fn();
    mount(<Confirm title="Delete" text="Really?" onYes={yes} onNo={no} />);
    await new Promise((r) => setTimeout(r, 50)); // effects run after the paint
    expect(document.activeElement?.textContent).toBe('Confirm');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(no).toHaveBeenCalledOnce();
    expect(yes).not.toHaveBeenCalled();
  });

  it('writes exact big counters in the interface locale', () => {
    const root = mount(<DocView value={{ files: 18446744073709551615n }} />);
    expect(root.textContent).toContain('18,446,744,073,709,551,615');
  });
});
