// A view loaded on demand: its module's default export is rendered once
// the chunk has arrived.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { useApp } from './context';

export function Lazy({ load, props }: { load: () => Promise<{ default: ComponentType<any> }>; props?: Record<string, unknown> }) {
  const { tr } = useApp();
  const [view, setView] = useState<ComponentType<any> | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    load().then(
      (m) => live && setView(() => m.default),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  if (failed) return <p class="error" role="alert">{tr.t('error.viewLoad')}</p>;
  if (!view) return <p role="status">{tr.t('start.loading')}</p>;
  const View = view;
  return <View {...props} />;
}
