// The events socket of one tab: one WebSocket to /api/v1/events/ws shared
// by every panel, resubscribed after each reconnect. Close 1008 means the
// login is gone, 1001 that the server is stopping.
import { reconnectDelayMs } from './backoff';
import { isObject, parseJson, type Json } from './json';
import { paths } from './api';

export type Topic = 'metrics' | 'log' | 'channel';
export type EventsState = 'connecting' | 'open' | 'reconnecting' | 'stopping' | 'closed';

export interface EventMessage {
  type: string;
  data: Json;
}

export function parseEventMessage(text: string): EventMessage | null {
  try {
    const v = parseJson(text);
    if (!isObject(v) || typeof v.type !== 'string' || !('data' in v)) return null;
    return { type: v.type, data: v.data ?? null };
  } catch {
    return null;
  }
}

type Listener = (message: EventMessage) => void;

export interface SocketLike {
  readyState: number;
  send(text: string): void;
  close(code?: number): void;
  onopen: ((ev: Event) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
}

export class EventsHub {
  private socket: SocketLike | null = null;
  private readonly listeners = new Map<Topic, Set<Listener>>();
  private readonly unavailable = new Map<Topic, string>();
  private attempt = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  state: EventsState = 'closed';
  onState: ((state: EventsState) => void) | null = null;
  onAuthLost: (() => void) | null = null;
  onUnavailable: ((topic: Topic, code: string) => void) | null = null;

  constructor(
    private readonly open: (url: string) => SocketLike = (url) => new WebSocket(url) as unknown as SocketLike,
    private readonly schedule: (fn: () => void, ms: number) => ReturnType<typeof setTimeout> = (fn, ms) => setTimeout(fn, ms),
  ) {}

  static url(location: { protocol: string; host: string }): string {
    return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}${paths.eventsSocket}`;
  }

  subscribe(topic: Topic, listener: Listener): () => void {
    let set = this.listeners.get(topic);
    const first = !set || set.size === 0;
    if (!set) this.listeners.set(topic, (set = new Set()));
    set.add(listener);
    if (first) this.sendCommand({ subscribe: [topic] });
    return () => {
      set.delete(listener);
      if (set.size === 0) {
        this.unavailable.delete(topic);
        this.sendCommand({ unsubscribe: [topic] });
      }
    };
  }

  unavailableCode(topic: Topic): string | null {
    return this.unavailable.get(topic) ?? null;
  }

  connect(url: string): void {
    this.stopped = false;
    this.setState(this.attempt === 0 ? 'connecting' : 'reconnecting');
    const socket = this.open(url);
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      this.setState('open');
      const topics = [...this.listeners.entries()].filter(([, s]) => s.size > 0).map(([t]) => t);
      if (topics.length) socket.send(JSON.stringify({ subscribe: topics }));
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      const message = parseEventMessage(ev.data);
      if (!message) return;
      this.dispatch(message);
    };
    socket.onclose = (ev) => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.stopped) return this.setState('closed');
      if (ev.code === 1008) {
        this.setState('closed');
        this.onAuthLost?.();
        return;
      }
      if (ev.code === 1001) this.setState('stopping');
      else this.setState('reconnecting');
      const delay = reconnectDelayMs(this.attempt++);
      this.timer = this.schedule(() => this.connect(url), delay);
    };
  }

  close(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.socket?.close(1000);
    this.socket = null;
    this.attempt = 0;
    this.setState('closed');
  }

  dispatch(message: EventMessage): void {
    let topic: Topic | null = null;
    if (message.type === 'metrics') topic = 'metrics';
    else if (message.type === 'log' || message.type === 'log_snapshot') topic = 'log';
    else if (message.type === 'channel_message') topic = 'channel';
    else if (message.type === 'unavailable' && isObject(message.data)) {
      const stream = message.data.stream;
      const code = message.data.error;
      if ((stream === 'metrics' || stream === 'log' || stream === 'channel') && typeof code === 'string') {
        this.unavailable.set(stream, code);
        this.onUnavailable?.(stream, code);
        topic = stream;
      }
    }
    if (!topic) return;
    for (const l of this.listeners.get(topic) ?? []) l(message);
  }

  private sendCommand(command: { subscribe?: Topic[]; unsubscribe?: Topic[] }): void {
    if (this.socket && this.socket.readyState === 1) this.socket.send(JSON.stringify(command));
  }

  private setState(state: EventsState): void {
    this.state = state;
    this.onState?.(state);
  }
}
