// The dashboard's network tiles: what a snapshot's linked and guild
// network documents show, and that a network the snapshot leaves out is
// not shown at all; the statistics ranges and series the charts draw.
import { afterEach, describe, expect, it } from 'vitest';

import { parseJson } from '../../src/core/json';
import { NetworkTile, snapshotOf, statisticsRanges, statisticsSeries } from '../../src/screens/operations';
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

describe('statistics', () => {
  it('offers the ranges the retention keeps', () => {
    expect(statisticsRanges(1)).toEqual(['1h', '24h']);
    expect(statisticsRanges(7)).toEqual(['1h', '24h', '7d']);
    expect(statisticsRanges(90)).toEqual(['1h', '24h', '7d', '30d', '90d']);
  });

  it('charts the averages the buckets know, oldest first', () => {
    const series = statisticsSeries(parseJson(`{"range":"24h","points":[
      {"bucketStartUtc":1704065400,"bucketWidthSeconds":60,"cpuAverage":3.0,"cpuMaximum":4.0,"memoryAverage":1000.5,"memoryMaximum":2048,"sampleCount":4},
      {"bucketStartUtc":1704065460,"bucketWidthSeconds":60,"cpuAverage":null,"cpuMaximum":null,"memoryAverage":2000,"memoryMaximum":4096,"sampleCount":1}]}`));
    expect(series).toEqual({ count: 2, firstStart: 1704065400, cpu: [3], memory: [1000.5, 2000] });
    expect(statisticsSeries(parseJson('{"range":"1h","points":[]}'))).toEqual({ count: 0, firstStart: null, cpu: [], memory: [] });
  });
});
