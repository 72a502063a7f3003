// The operation-log model of the live log view: a snapshot replaces the
// list, live events and history pages are merged without duplicates (by
// event id), hidden notice modes are left out and the list keeps at most
// the display limit, newest first.
import { isObject, type Json } from '../../core/json';

export interface LogEvent {
  id: string;
  raw: { [key: string]: Json };
}

export function eventId(event: Json): string | null {
  if (!isObject(event)) return null;
  const id = event.id;
  if (typeof id === 'string') return id;
  if (typeof id === 'number' || typeof id === 'bigint') return String(id);
  return null;
}

// admin.action events whose `mode` is one the settings hide.
export function isHidden(event: { [key: string]: Json }, hiddenModes: ReadonlySet<string>): boolean {
  if (hiddenModes.size === 0) return false;
  if (event.messageKey !== 'admin.action') return false;
  const mode = event.mode;
  return typeof mode === 'string' && hiddenModes.has(mode);
}

export class OperationLog {
  private events: LogEvent[] = [];
  private readonly seen = new Set<string>();

  constructor(
    private limit: number,
    private hiddenModes: ReadonlySet<string> = new Set(),
  ) {}

  get list(): readonly LogEvent[] {
    return this.events;
  }

  setLimit(limit: number): void {
    this.limit = Math.max(1, limit);
    this.trim();
  }

  setHiddenModes(modes: ReadonlySet<string>): void {
    this.hiddenModes = modes;
    this.events = this.events.filter((e) => !isHidden(e.raw, modes));
  }

  // A log_snapshot: the whole list anew. The server sends it oldest first.
  replace(snapshot: Json): void {
    this.events = [];
    this.seen.clear();
    if (Array.isArray(snapshot)) for (const e of snapshot) this.add(e, 'top');
  }

  // One live event, newest at the top.
  push(event: Json): void {
    this.add(event, 'top');
  }

  // An older history page appended below the list.
  appendOlder(events: Json): void {
    if (Array.isArray(events)) for (const e of events) this.add(e, 'bottom');
  }

  // The `before` of the next history page: the oldest id held.
  get oldestId(): string | null {
    return this.events.length ? this.events[this.events.length - 1]!.id : null;
  }

  private add(event: Json, where: 'top' | 'bottom'): void {
    const id = eventId(event);
    if (id === null || !isObject(event) || this.seen.has(id)) return;
    if (isHidden(event, this.hiddenModes)) return;
    this.seen.add(id);
    const item = { id, raw: event };
    if (where === 'top') this.events.unshift(item);
    else this.events.push(item);
    this.trim();
  }

  private trim(): void {
    while (this.events.length > this.limit) {
      const dropped = this.events.pop()!;
      this.seen.delete(dropped.id);
    }
  }
}
