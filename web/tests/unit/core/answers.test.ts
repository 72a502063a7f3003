// The list decoders and the settings forms against answers the built server
// gave in the list-views browser flow (tests/unit/answers/, recorded by that
// flow with BRELLIX_RECORD_ANSWERS=1; the flow fails when the server's
// answers no longer have the recorded shape).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

import { isObject, parseJson, stringifyJson, type Json } from '../../../src/core/json';
import {
  decodeAccessRules, decodeBan, decodeChannel, decodeGuildPeers, decodeLinkedServer, decodeOnlineUser, decodeRegisteredUser,
} from '../../../src/core/lists';
import { decodeListPage } from '../../../src/core/paging';
import { requestDocuments } from '../../../src/core/request-docs';
import { buildRequest, fieldsFor, formValues } from '../../../src/core/settings-form';

const recorded = (name: string) => {
  const doc = parseJson(readFileSync(join(__dirname, 'answers', `${name}.json`), 'utf8'));
  if (!isObject(doc)) throw new Error(`${name}.json holds no object`);
  return doc;
};
const lists = recorded('lists');
const answer = (route: string): Json => {
  const doc = lists[`/api/v1/admin/${route}`];
  if (doc === undefined) throw new Error(`no recorded answer of ${route}`);
  return doc;
};

// A paged list as the list view reads it: the page, then each row.
function pagedRows<T>(route: string, decode: (row: Json) => T | null): T[] {
  const page = decodeListPage(answer(route));
  expect(page, route).not.toBeNull();
  const rows = page!.rows.map(decode);
  expect(rows.filter((r) => r === null), `${route}: rows that do not decode`).toEqual([]);
  return rows as T[];
}

describe('list documents as the server answers them', () => {
  it('reads the guild peers from their rows, with the live state', () => {
    const peers = decodeGuildPeers(answer('guild-peers'));
    expect(peers).not.toBeNull();
    expect(peers!.unreadable).toBe(0);
    expect(peers!.running).toBe(true);
    expect(peers!.rows).toHaveLength(1);
    expect(peers!.rows[0]).toMatchObject({ hostname: 'peer.example.net', port: 8899, connectHost: null, enabled: true, comment: 'the east peer' });
    expect(typeof peers!.rows[0]!.state).toBe('string');
  });

  it('reads online users, registered accounts, bans, channels and linked servers', () => {
    const online = pagedRows('users/online', decodeOnlineUser);
    expect(online.find((r) => r.name === 'boss')).toMatchObject({ levelName: 'Elite', level: 4, ipAddress: '127.0.0.1', muzzled: false });
    // The reported speed is the client's word or figure, shown as given.
    expect(typeof online.find((r) => r.name === 'boss')!.reportedSpeed).toBe('string');

    const accounts = pagedRows('users/registered', decodeRegisteredUser);
    expect(accounts.find((r) => r.username === 'dave')).toMatchObject({ level: 2, levelName: 'Moderator', downloads: 0, uploads: 0, passwordUnset: false });
    expect(accounts.every((r) => r.id !== '')).toBe(true);

    const bans = pagedRows('bans', decodeBan);
    expect(bans).toHaveLength(1);
    expect(bans[0]).toMatchObject({ username: 'mallory', reason: 'spam' });

    const channels = pagedRows('channels', decodeChannel);
    expect(channels.find((r) => r.name === '#staff')).toMatchObject({ requiredLevel: 'moderator', capacity: 20, registered: true, topic: 'staff only' });

    const links = pagedRows('linked-servers', decodeLinkedServer);
    expect(links[0]).toMatchObject({ hostname: 'hub.example.net', port: 8888, enabled: false, hasPassword: true, authMode: 'resolve' });
  });

  it('reads the access rules with their action words', () => {
    const rules = decodeAccessRules(answer('access-control/rules'));
    expect(rules?.unreadable).toBe(0);
    expect(rules?.rows.map((r) => [r.value, r.kind, r.action, r.enabled])).toEqual([
      ['192.0.2.0/24', 'cidr', 'deny-bad-auth', true], ['198.51.100.7', 'ipv4', 'deny-always', true]]);
  });

  it('leaves out a row that lacks what the view relies on, and counts it', () => {
    const doc = answer('guild-peers');
    const rows = isObject(doc) && Array.isArray(doc.rows) ? doc.rows : [];
    const broken = decodeGuildPeers({ ...(doc as object), rows: [...rows, { port: 1 }] } as Json);
    expect(broken?.rows).toHaveLength(rows.length);
    expect(broken?.unreadable).toBe(1);
  });
});

describe('settings forms over the stored settings', () => {
  const settings = recorded('settings');
  // A member by its dotted key (`searchBlock.shareSize.unit`); undefined when absent.
  const at = (doc: Json | undefined, key: string): Json | undefined =>
    key.split('.').reduce<Json | undefined>((v, part) => (isObject(v) && part in v ? v[part] : undefined), doc);

  it('saving a page as shown sends back exactly what is stored', () => {
    const paths = Object.keys(settings);
    expect(paths.length).toBeGreaterThan(30);
    const changes: string[] = [];
    for (const path of paths) {
      const stored = settings[path]!;
      const fields = fieldsFor(path, stored);
      expect(requestDocuments[path], path).toBeDefined();
      const body = buildRequest(fields, formValues(fields, stored));
      for (const f of fields) {
        if (f.secret) continue;
        const sent = at(body, f.key);
        const source = f.from ?? f.key;
        if (at(stored, source) !== undefined) {
          // An empty optional text goes as null: the same stored value.
          const was = at(stored, source);
          const same = stringifyJson(sent ?? null) === stringifyJson(was ?? null) || (sent === null && was === '');
          if (!same) changes.push(`${path} ${f.key}: ${stringifyJson(was)} -> ${stringifyJson(sent)}`);
        } else if (f.unset ? sent !== null : !f.keptWhenEmpty || sent !== '') {
          // Only a member the route keeps as stored when sent empty (or,
          // for a choice the answer does not carry, null) may be missing
          // from the answer.
          changes.push(`${path} ${f.key}: not in the answer, sent ${stringifyJson(sent)}`);
        }
      }
    }
    expect(changes).toEqual([]);
  });
});
