// The dashboard's network tiles: what a snapshot's linked and guild
// network documents show, and that a network the snapshot leaves out is
// not shown at all.
import { afterEach, describe, expect, it } from 'vitest';

import { parseJson } from '../../src/core/json';
import { NetworkTile, snapshotOf } from '../../src/screens/operations';
import { mount, testContext } from './mount';

afterEach(() => {
  document.body.innerHTML = '';
});

// A snapshot record as the server writes it: a guild of this server and two
// peers, one of which names itself with markup; no linked servers.
const record = parseJson(`{"epoch":"e","sequence":7,"expectedCadenceSeconds":2,"snapshot":{
  "counters":{},"process":{},"receiveBytesPerSecond":0,"transmitBytesPerSecond":0,
  "disk":{"readBytesPerSecond":null,"writeBytesPerSecond":null,"freeBytes":null,"totalBytes":null},
  "guildNetwork":{"servers":3,"users":12345,"files":null,"bytes":null,"capacity":null,
    "usersPeak":12345,"filesPeak":null,"bytesPeak":null,
    "shares":[{"name":"alpha.test","users":5,"local":true},{"name":"beta.test","users":12000,"local":false},
              {"name":"<b>gamma</b>","users":340,"local":false}]},
  "sampledAtUtc":"2026-12-18T08:00:00Z"}}`);

describe('network tiles', () => {
  it('shows the guild network: servers, users, files and the users of each server', () => {
    const snapshot = snapshotOf(record)!;
    const root = mount(<NetworkTile doc={snapshot.guildNetwork} label="Guild" name="guild" />);
    const tile = root.querySelector('[data-network="guild"]')!;
    expect(tile.querySelector('.tile-value')!.textContent).toBe('3');
    const lines = [...tile.querySelectorAll('li')].map((li) => li.textContent);
    expect(lines).toEqual([
      'Users: 12,345',
      'Files: –',
      'alpha.test (this server): 5',
      'beta.test: 12,000',
      '<b>gamma</b>: 340',
    ]);
    expect(tile.querySelector('b')).toBeNull();
  });

  it('shows nothing for a network the snapshot leaves out', () => {
    const snapshot = snapshotOf(record)!;
    const root = mount(<NetworkTile doc={snapshot.linkedNetwork} label="Linked" name="linked" />);
    expect(root.querySelector('[data-network]')).toBeNull();
    expect(root.textContent).toBe('');
  });

  it('keeps a network without shares, in Japanese too', () => {
    const root = mount(
      <NetworkTile doc={{ servers: 1, users: 0, files: 0, shares: [] }} label="ギルド" name="guild" />,
      testContext('ja'),
    );
    expect([...root.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['ユーザー: 0', 'ファイル: 0']);
  });
});
