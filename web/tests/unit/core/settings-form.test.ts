import { describe, expect, it } from 'vitest';

import { buildRequest, changedKeys, fieldsFor, FormError, formValues } from '../../../src/core/settings-form';
import { paths } from '../../../src/core/api';
import { parseJson, stringifyJson, type Json } from '../../../src/core/json';

describe('settings editor documents', () => {
  it('sends exactly the request members, never the read-only ones of the answer', () => {
    const path = paths.family('login');
    const answer = { revision: 4, restartRequired: false, allowUnregistered: true, allowTwoByteUsername: false, multiLoginEnabled: false,
      unregisteredLevel: 'user', commonPasswordEnabled: false, commonPasswordConfigured: true };
    const fields = fieldsFor(path, answer);
    const values = formValues(fields, answer);
    expect(values.commonPassword).toBe('');
    const body = buildRequest(fields, values);
    expect(Object.keys(body)).toEqual(['allowUnregistered', 'allowTwoByteUsername', 'multiLoginEnabled', 'unregisteredLevel', 'commonPasswordEnabled', 'commonPassword']);
    // A required secret left empty goes empty (the stored one is kept); a typed one is sent.
    expect(body.commonPassword).toBe('');
    expect(buildRequest(fields, { ...values, commonPassword: 'typed' }).commonPassword).toBe('typed');
  });

  it('sends an optional member only when the answer holds it', () => {
    const answer = { revision: 3, loginLogout: true, searchRequests: false, browse: true, fileTransfers: true,
      hiddenNoticeModes: ['wallop'], availableNoticeModes: ['wallop', 'kill'], diagnosticLogExpiresAt: null,
      diagnosticLogActiveSpan: null, availableDiagnosticLogSpans: ['1h'] };
    const fields = fieldsFor(paths.logOutput, answer);
    expect(buildRequest(fields, formValues(fields, answer))).toEqual({ loginLogout: true, searchRequests: false,
      fileTransfers: true, browse: true, hiddenNoticeModes: ['wallop'], diagnosticLogExpiresAt: null, diagnosticLogSpan: null });
  });

  it('leaves an optional secret out unless typed', () => {
    const fields = fieldsFor(paths.tolvaneCompat, { cryptidLoginEnabled: true, cryptidKeyConfigured: true });
    expect(buildRequest(fields, formValues(fields, {}))).toEqual({ cryptidLoginEnabled: false });
  });

  it('reads numbers exactly, lists by line, JSON members and empty optionals', () => {
    const fields = fieldsFor(paths.family('minimum-share'), null);
    const values = { banMinFiles: '', banMinBytes: '18446744073709551615', leechMinFiles: '3', leechMinBytes: '', graceSecs: '60',
      banCombination: 'any', leechCombination: 'all' };
    expect(buildRequest(fields, values)).toEqual({ banMinFiles: null, banMinBytes: 18446744073709551615n, leechMinFiles: 3,
      leechMinBytes: null, graceSecs: 60, banCombination: 'any', leechCombination: 'all' });
    expect(() => buildRequest(fields, { ...values, graceSecs: '' })).toThrow(FormError);
    expect(() => buildRequest(fields, { ...values, graceSecs: '1.5' })).toThrow(FormError);
    const lines = fieldsFor(paths.family('password-rules'), null);
    expect(buildRequest(lines, { minimumLengthEnabled: true, minimumLength: '8', deniedPasswords: ' a \n\nb\n' }).deniedPasswords).toEqual(['a', 'b']);
  });

  it('edits an unknown document by its answer, without its revision', () => {
    const fields = fieldsFor('/api/v1/admin/settings/unlisted', { revision: 2, enabled: true, dailyBonus: 5, names: ['a'], availableModes: ['x'] });
    expect(fields.map((f) => [f.key, f.kind])).toEqual([['enabled', 'bool'], ['dailyBonus', 'int'], ['names', 'lines']]);
  });

  it('names the members a concurrent save changed', () => {
    const fields = fieldsFor(paths.family('server-name'), null);
    expect(changedKeys(fields, { serverName: 'a', displayName: 'A' }, { serverName: 'a', displayName: 'B' })).toEqual(['displayName']);
  });

  // The list pages as the server answers them: saved unchanged, each sends
  // back the document the route reads.
  it.each([
    ['listener endpoints', paths.family('listener'), 'endpoints', [{ address: '0.0.0.0', port: 8888 }, { address: '::', port: 7777 }]],
    ['client block rules', paths.family('client-blocklist'), 'rules',
      [{ enabled: false, pattern: 'BadClient', matchMode: 'prefix', rejectionMessage: 'Update your client', comment: '' }]],
    ['force-enter rules', paths.family('channel'), 'forceEnterRules', [{ channelName: '#lobby', levels: ['leech', 'user'] }, { channelName: '#staff', levels: [] }]],
    ['redirect ports', paths.redirectSettings, 'redirectPorts', [8888, 6699]],
  ])('sends the %s back as read', (_, path, key, list) => {
    const fields = fieldsFor(path, { [key]: list });
    const field = fields.find((f) => f.key === key)!;
    expect(buildRequest([field], formValues([field], { [key]: list }))).toEqual({ [key]: list });
  });

  it('reads the rows the editor holds: numbers exactly, a bad one fails the field', () => {
    const [field] = fieldsFor(paths.family('listener'), null).filter((f) => f.key === 'endpoints');
    const rows = (cells: object[]) => ({ endpoints: JSON.stringify(cells) });
    expect(buildRequest([field!], rows([{ address: ' 10.0.0.1', port: '41666' }, { address: '', port: '0' }]))).toEqual({
      endpoints: [{ address: ' 10.0.0.1', port: 41666 }, { address: '', port: 0 }] });
    expect(buildRequest([field!], rows([]))).toEqual({ endpoints: [] });
    expect(() => buildRequest([field!], rows([{ address: '0.0.0.0', port: '' }]))).toThrow(FormError);
    expect(() => buildRequest([field!], rows([{ address: '0.0.0.0', port: '88a' }]))).toThrow(FormError);
  });

  it('sends the points settings back member for member, nested as stored', () => {
    // The built-in default of the points section, as the route answers it.
    const stored = '{"enabled":true,"initialGrant":10,"channelMessageCredit":7,"acceptedSearchCost":1,"transferRequesterCost":10,"transferSharerReward":10,"userTransferModPlusOnly":false,"negativeLimit":0,"searchBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":10,"unit":"gb"},"combination":"or"},"browseQueueBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":20,"unit":"gb"},"combination":"or"}}';
    const answer = parseJson(`{"revision":3,${stored.slice(1)}`);
    const fields = fieldsFor(paths.pointSettings, answer);
    expect(stringifyJson(buildRequest(fields, formValues(fields, answer)))).toBe(stored);
    const values = { ...formValues(fields, answer), 'searchBlock.shareSize.value': '18446744073709551615', 'browseQueueBlock.combination': 'and' };
    const body = buildRequest(fields, values) as { searchBlock: { shareSize: Json }; browseQueueBlock: { combination: Json } };
    expect(body.searchBlock.shareSize).toEqual({ enabled: false, value: 18446744073709551615n, unit: 'gb' });
    expect(body.browseQueueBlock.combination).toBe('and');
  });

  it('sends a revision it never shows, and never names it as changed', () => {
    const fields = fieldsFor(paths.family('channel'), null);
    const revision = fields.find((f) => f.key === 'policyRevision')!;
    expect(revision.hidden).toBe(true);
    expect(buildRequest([revision], formValues([revision], { policyRevision: 7 }))).toEqual({ policyRevision: 7 });
    expect(changedKeys(fields, { policyRevision: 7 }, { policyRevision: 8 })).toEqual([]);
  });
});
