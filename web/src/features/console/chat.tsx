// The operator console: join and part channels, speak, see the channel's
// messages live (socket topic "channel"), members, private messages, whois
// and browse. The console routes answer their own failures with a bare
// status, worded here by status.
import { useEffect, useState } from 'preact/hooks';

import { paths, type ApiResult } from '../../core/api';
import { isObject, parseJson, type Json } from '../../core/json';
import { useApp } from '../../components/context';
import { useResource } from '../../components/resource';
import { BrowseList, MembersTable, WhoisCard } from './answers';
import { ErrorText, Section, str, TextField } from '../../components/ui';

interface Line {
  n: number;
  channel: string;
  who: string;
  text: string;
}

let counter = 0;

// A console channel message as the interface shows it.
export function chatLine(data: Json): Line | null {
  if (!isObject(data)) return null;
  return {
    n: ++counter,
    channel: str(data.channel),
    who: str(data.sender),
    // A public message shows its text; other events (joins, parts, topics,
    // notices) show their kind before it.
    text: data.kind === 'public' || data.kind === undefined ? str(data.text) : `[${str(data.kind)}] ${str(data.text)}`.trim(),
  };
}

export function Chat() {
  const { api, hub, tr } = useApp();
  const [channel, setChannel] = useState('');
  const [joined, setJoined] = useState<string[]>([]);
  const [lines, setLines] = useState<Line[]>([]);
  const [text, setText] = useState('');
  const [target, setTarget] = useState('');
  const [message, setMessage] = useState('');
  const [members, setMembers] = useState<Json | undefined>(undefined);
  const [answer, setAnswer] = useState<{ kind: 'whois' | 'browse'; doc: Json } | undefined>(undefined);
  const [failure, setFailure] = useState<ApiResult | null>(null);
  const [unavailable, setUnavailable] = useState<string | null>(null);

  // The channels the console has joined, as the server last said; joining
  // and parting change the list here.
  const channels = useResource(() => api.get(paths.consoleChannels), []);
  useEffect(() => {
    const doc = channels.data;
    const list = isObject(doc) && Array.isArray(doc.channels) ? doc.channels : Array.isArray(doc) ? doc : null;
    if (list) setJoined(list.map((c) => (isObject(c) ? str(c.name) : str(c))).filter(Boolean));
  }, [channels.data]);

  useEffect(() => {
    const add = (data: Json) => {
      const line = chatLine(data);
      if (line) setLines((ls) => [...ls.slice(-499), line]);
    };
    // Without the socket the console's own stream carries the messages.
    let source: EventSource | null = null;
    const timer = setTimeout(() => {
      if (hub.state === 'open' || typeof EventSource === 'undefined') return;
      source = new EventSource(paths.consoleStream);
      source.addEventListener('channel_message', (ev) => {
        try {
          add(parseJson((ev as MessageEvent).data as string));
        } catch {
          /* skipped */
        }
      });
    }, 5000);
    const off = hub.subscribe('channel', (m) => {
      if (m.type === 'unavailable') return setUnavailable(tr.t('chat.unavailable'));
      add(m.data);
    });
    return () => {
      off();
      clearTimeout(timer);
      source?.close();
    };
  }, []);

  const act = async (p: Promise<ApiResult>, then?: (r: ApiResult) => void) => {
    const r = await p;
    setFailure(r.ok ? null : r);
    if (r.ok) then?.(r);
  };

  return (
    <div class="screen chat">
      <h1>{tr.t('views.chat')}</h1>
      {unavailable ? <p class="warning">{unavailable}</p> : null}
      {failure && !failure.ok ? <ErrorText failure={failure.failure} /> : null}
      <Section title={tr.t('chat.channels')}>
        <form class="row" onSubmit={(e) => { e.preventDefault(); void act(api.post(paths.consoleJoin, { channel }), () => setJoined((j) => (j.includes(channel) ? j : [...j, channel]))); }}>
          <TextField label={tr.t('chat.channel')} value={channel} onInput={setChannel} name="channel" />
          <button type="submit">{tr.t('chat.join')}</button>
          <button type="button" onClick={() => void act(api.post(paths.consolePart, { channel }), () => setJoined((j) => j.filter((c) => c !== channel)))}>{tr.t('chat.part')}</button>
          <button type="button" onClick={() => void act(api.get(paths.consoleMembers, { channel }), (r) => r.ok && setMembers(r.data))}>{tr.t('chat.members')}</button>
        </form>
        <p class="muted">{tr.t('chat.joined', { channels: joined.join(', ') || '–' })}</p>
        {members !== undefined ? <MembersTable doc={members} /> : null}
      </Section>
      <Section title={tr.t('chat.messages')}>
        <ol class="chat-lines" aria-live="polite" aria-label={tr.t('chat.messages')}>
          {lines.map((l) => (
            <li key={l.n}><span class="muted">{l.channel}</span> <strong>{l.who}</strong> {l.text}</li>
          ))}
        </ol>
        <form class="row" onSubmit={(e) => { e.preventDefault(); void act(api.post(paths.consoleSpeak, { channel, text }), () => setText('')); }}>
          <TextField label={tr.t('chat.say')} value={text} onInput={setText} name="say" />
          <button type="submit">{tr.t('chat.send')}</button>
        </form>
      </Section>
      <Section title={tr.t('chat.users')}>
        <TextField label={tr.t('chat.target')} value={target} onInput={setTarget} name="target" />
        <TextField label={tr.t('chat.privateMessage')} value={message} onInput={setMessage} name="private-message" />
        <div class="row">
          <button type="button" onClick={() => void act(api.post(paths.consoleIm, { target, text: message }), () => setMessage(''))}>{tr.t('chat.sendPrivate')}</button>
          <button type="button" onClick={() => void act(api.post(paths.consoleWhois, { target }), (r) => r.ok && setAnswer({ kind: 'whois', doc: r.data }))}>{tr.t('chat.whois')}</button>
          <button type="button" onClick={() => void act(api.post(paths.consoleBrowse, { target }), (r) => r.ok && setAnswer({ kind: 'browse', doc: r.data }))}>{tr.t('chat.browse')}</button>
        </div>
        {answer !== undefined ? <div class="answer" data-testid="console-answer">{answer.kind === 'whois' ? <WhoisCard doc={answer.doc} /> : <BrowseList doc={answer.doc} />}</div> : null}
      </Section>
    </div>
  );
}
