// Reconnection delays of the events socket: 1 s, doubling, at most 30 s.
export function reconnectDelayMs(attempt: number): number {
  return Math.min(30_000, 1000 * 2 ** Math.max(0, Math.min(attempt, 15)));
}
