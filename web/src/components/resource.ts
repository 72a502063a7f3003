// One document a panel reads from the server: its last answer (with the
// answer's ETag), the failure of the last read, and a way to read it again.
// It is read when the panel mounts and again whenever one of `deps` changes
// or `reload` is called. Only the newest read counts: an answer that arrives
// after a newer read was started, after `replace`, or after the panel has
// gone, is dropped. A failed read keeps the answer before it; an answer
// clears the failure.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import { revisionOf, type ApiFailure, type ApiResult } from '../core/api';
import type { Json } from '../core/json';

export interface Resource {
  // The newest answer; undefined until one has arrived.
  data: Json | undefined;
  etag: string | null;
  // The revision of a revisioned document: its "revision" member, else the ETag.
  revision: Json | string | null;
  failure: ApiFailure | null;
  // Whether a read has finished, answered or failed.
  settled: boolean;
  // Reads again; resolves to the read's result, or to null when a newer read
  // or the panel's end overtook it.
  reload: () => Promise<ApiResult | null>;
  // Holds a document a write answered with in place of the one read.
  replace: (data: Json, etag: string | null) => void;
}

interface Held {
  data: Json | undefined;
  etag: string | null;
  failure: ApiFailure | null;
  settled: boolean;
}

export function useResource(request: () => Promise<ApiResult>, deps: readonly unknown[]): Resource {
  const [held, setHeld] = useState<Held>({ data: undefined, etag: null, failure: null, settled: false });
  // The number of the newest read (or replacement); an answer to any other is stale.
  const newest = useRef(0);
  const mounted = useRef(true);
  // The request of the latest render, so that a reload reads with the
  // panel's current parameters.
  const current = useRef(request);
  current.current = request;

  // A layout effect: its cleanup runs as the panel is taken down, where a
  // plain effect's runs only after the next paint.
  useLayoutEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    const ticket = ++newest.current;
    const r = await current.current();
    if (ticket !== newest.current || !mounted.current) return null;
    setHeld((h) => (r.ok ? { data: r.data, etag: r.etag, failure: null, settled: true } : { ...h, failure: r.failure, settled: true }));
    return r;
  }, []);

  const replace = useCallback((data: Json, etag: string | null) => {
    ++newest.current;
    setHeld({ data, etag, failure: null, settled: true });
  }, []);

  useEffect(() => {
    void reload();
  }, deps);

  return {
    ...held,
    revision: held.data === undefined ? null : revisionOf(held.data, held.etag),
    reload,
    replace,
  };
}
