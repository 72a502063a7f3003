// The reading of one document by a panel: the answer, the failure, reading
// again, and answers that come too late.
import { render } from 'preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { useResource, type Resource } from '../../../src/components/resource';
import type { ApiResult } from '../../../src/core/api';
import type { Json } from '../../../src/core/json';

afterEach(() => {
  document.body.innerHTML = '';
});

// Requests the test answers by hand, in any order.
function pending() {
  const calls: { arg: string; answer: (r: ApiResult) => void }[] = [];
  const request = (arg: string) => new Promise<ApiResult>((resolve) => calls.push({ arg, answer: resolve }));
  return { calls, request };
}
const ok = (data: Json, etag: string | null = null): ApiResult => ({ ok: true, status: 200, data, etag });
const refused = (status: number): ApiResult => ({ ok: false, failure: { status } });

// A panel that reads `request(arg)` and hands its resource to the test.
function Panel({ arg, request, seen }: { arg: string; request: (arg: string) => Promise<ApiResult>; seen: (r: Resource) => void }) {
  const r = useResource(() => request(arg), [arg]);
  seen(r);
  return <p>{r.data === undefined ? 'none' : JSON.stringify(r.data)}</p>;
}

function mountPanel(request: (arg: string) => Promise<ApiResult>, arg = 'a') {
  const root = document.createElement('div');
  document.body.appendChild(root);
  let last: Resource | null = null;
  const draw = (a: string) => render(<Panel arg={a} request={request} seen={(r) => (last = r)} />, root);
  draw(arg);
  return { root, draw, now: () => last!, unmount: () => render(null, root) };
}

// Waits until the panel has asked `n` requests in all.
const asked = (calls: unknown[], n: number) => vi.waitFor(() => expect(calls).toHaveLength(n));
// Gives a dropped answer the time to show, were it not dropped.
const settle = () => new Promise((r) => setTimeout(r, 20));

describe('useResource', () => {
  it('holds the answer, then a failure beside it, and clears the failure with the next answer', async () => {
    const { calls, request } = pending();
    const panel = mountPanel(request);
    await asked(calls, 1);
    expect(calls.map((c) => c.arg)).toEqual(['a']);
    expect(panel.now()).toMatchObject({ data: undefined, failure: null, settled: false });

    calls[0]!.answer(ok({ revision: 7, x: 1 }, '"7"'));
    await vi.waitFor(() => expect(panel.now().settled).toBe(true));
    expect(panel.now()).toMatchObject({ data: { revision: 7, x: 1 }, etag: '"7"', revision: 7, failure: null });

    const again = panel.now().reload();
    calls[1]!.answer(refused(503));
    expect(await again).toEqual(refused(503));
    await vi.waitFor(() => expect(panel.now().failure).toEqual({ status: 503 }));
    expect(panel.now().data).toEqual({ revision: 7, x: 1 });

    void panel.now().reload();
    calls[2]!.answer(ok({ x: 2 }, '"8"'));
    await vi.waitFor(() => expect(panel.now().failure).toBeNull());
    expect(panel.now()).toMatchObject({ data: { x: 2 }, revision: '"8"' });
  });

  it('reads again when a dependency changes, with the new parameters', async () => {
    const { calls, request } = pending();
    const panel = mountPanel(request);
    await asked(calls, 1);
    panel.draw('b');
    await asked(calls, 2);
    expect(calls.map((c) => c.arg)).toEqual(['a', 'b']);
    // A reload reads with what the panel shows now.
    void panel.now().reload();
    expect(calls.map((c) => c.arg)).toEqual(['a', 'b', 'b']);
  });

  it('drops an answer that arrives after a newer read was started', async () => {
    const { calls, request } = pending();
    const panel = mountPanel(request);
    await asked(calls, 1);
    panel.draw('b');
    await asked(calls, 2);
    calls[1]!.answer(ok('from b'));
    await vi.waitFor(() => expect(panel.root.textContent).toBe('"from b"'));
    calls[0]!.answer(ok('from a'));
    await settle();
    expect(panel.root.textContent).toBe('"from b"');
    // A late failure of the older read does not show either.
    panel.draw('c');
    await asked(calls, 3);
    const late = panel.now().reload();
    calls[2]!.answer(refused(500));
    calls[3]!.answer(ok('from c'));
    expect(await late).toEqual(ok('from c'));
    await vi.waitFor(() => expect(panel.root.textContent).toBe('"from c"'));
    expect(panel.now().failure).toBeNull();
  });

  it('drops an answer that arrives after the document was replaced or the panel is gone', async () => {
    const { calls, request } = pending();
    const panel = mountPanel(request);
    await asked(calls, 1);
    panel.now().replace({ saved: true }, '"2"');
    await vi.waitFor(() => expect(panel.now().settled).toBe(true));
    calls[0]!.answer(ok({ saved: false }, '"1"'));
    await settle();
    expect(panel.now()).toMatchObject({ data: { saved: true }, etag: '"2"', settled: true });

    const reading = panel.now().reload();
    panel.unmount();
    const errors = vi.spyOn(console, 'error');
    calls[1]!.answer(ok({ saved: 'late' }));
    expect(await reading).toBeNull();
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});
