import { describe, expect, it } from 'vitest';

import { parseInteger, parseJson, stringifyJson } from '../../../src/core/json';

describe('exact-integer JSON', () => {
  it('reads integers beyond 2^53 exactly and writes them back unchanged', () => {
    const text = '{"balance":-9223372036854775808,"files":18446744073709551615,"small":42,"rate":0.5,"big":1e300}';
    const v = parseJson(text) as Record<string, unknown>;
    expect(v.balance).toBe(-9223372036854775808n);
    expect(v.files).toBe(18446744073709551615n);
    expect(v.small).toBe(42);
    expect(v.rate).toBe(0.5);
    expect(stringifyJson(v)).toBe(text.replace('1e300', '1e+300'));
    expect(parseJson('9007199254740993')).toBe(9007199254740993n);
    expect(parseJson('9007199254740991')).toBe(9007199254740991);
  });

  it('keeps strings, escapes and a "__proto__" key as data', () => {
    const v = parseJson('{"__proto__":{"x":1},"s":"a\\u00e9\\n<b>"}') as Record<string, unknown>;
    expect(Object.keys(v)).toEqual(['__proto__', 's']);
    expect(({} as Record<string, unknown>).x).toBeUndefined();
    expect(v.s).toBe('aé\n<b>');
  });

  it.each(['', '{', '[1,]', '{"a":1,}', '01', '"\u0001"', 'tru', '1 2', '{"a" 1}'])('refuses %j', (text) => {
    expect(() => parseJson(text)).toThrow();
  });

  it.each([
    ['42', 42],
    [' -7 ', -7],
    ['12345678901234567890', 12345678901234567890n],
    ['1.5', null],
    ['', null],
    ['1e3', null],
  ] as const)('reads the typed number %j', (text, value) => {
    expect(parseInteger(text)).toBe(value);
  });
});
