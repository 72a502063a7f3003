import { describe, expect, it } from 'vitest';

import { buildRequest, changedKeys, fieldsFor, FormError, formValues } from '../../src/core/settings-form';
import { paths } from '../../src/core/api';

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
      fileTransfers: true, browse: true, hiddenNoticeModes: ['wallop'], diagnosticLogExpiresAt: null });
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
    const redirect = fieldsFor(paths.redirectSettings, null);
    expect(buildRequest(redirect, { redirectEnabled: true, redirectPorts: '[8888, 6699]' })).toEqual({ redirectEnabled: true, redirectPorts: [8888, 6699] });
    expect(() => buildRequest(redirect, { redirectEnabled: true, redirectPorts: '[8888,' })).toThrow(FormError);
  });

  it('edits an unknown document by its answer, without its revision', () => {
    const fields = fieldsFor('/api/v1/admin/settings/points', { revision: 2, enabled: true, dailyBonus: 5, names: ['a'], availableModes: ['x'] });
    expect(fields.map((f) => [f.key, f.kind])).toEqual([['enabled', 'bool'], ['dailyBonus', 'int'], ['names', 'lines']]);
  });

  it('names the members a concurrent save changed', () => {
    const fields = fieldsFor(paths.family('server-name'), null);
    expect(changedKeys(fields, { serverName: 'a', displayName: 'A' }, { serverName: 'a', displayName: 'B' })).toEqual(['displayName']);
  });
});
