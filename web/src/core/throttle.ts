// Folds a burst of calls into few runs: the first call after a quiet
// interval runs at once, later ones within `ms` of the last run are folded
// into one run at the end of the interval. A log that receives a hundred
// socket messages a second is thus rendered a few times a second, not once
// per message.
export interface Throttled {
  (): void;
  cancel(): void;
}

export function throttle(
  fn: () => void,
  ms: number,
  now: () => number = () => Date.now(),
  schedule: (run: () => void, delay: number) => ReturnType<typeof setTimeout> = (run, delay) => setTimeout(run, delay),
  unschedule: (timer: ReturnType<typeof setTimeout>) => void = (timer) => clearTimeout(timer),
): Throttled {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = () => {
    timer = null;
    last = now();
    fn();
  };
  const call = () => {
    if (timer !== null) return;
    const wait = last + ms - now();
    if (wait <= 0) run();
    else timer = schedule(run, wait);
  };
  call.cancel = () => {
    if (timer !== null) unschedule(timer);
    timer = null;
  };
  return call;
}
