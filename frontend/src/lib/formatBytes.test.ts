import { describe, expect, it } from 'vitest';
import { formatBytes } from './formatBytes';

describe('formatBytes without fraction digits', () => {
  it.each([
    [0, '0 B'],
    [0.5, '0.5 B'],
    [1, '1 B'],
    [999, '999 B'],
    [1000, '1 kB'],
    [1234, '1.23 kB'],
    [1235, '1.24 kB'],
    [9876, '9.88 kB'],
    [12_345, '12.3 kB'],
    [1_500_000, '1.5 MB'],
    [3_000_000, '3 MB'],
    // The unit is chosen first, then the quotient is rounded.
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1 GB'],
    [12_345_678_901, '12.3 GB'],
    [1e15, '1 PB'],
    [1e24, '1 YB'],
    // Nothing above yottabytes: larger counts stay in YB, without grouping.
    [1e28, '10000 YB'],
    [-1234, '-1.23 kB'],
    [-0.25, '-0.25 B'],
  ])('%d bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatBytes with two fraction digits', () => {
  it.each([
    [0, 'en-US', '0.00 B'],
    [1234, 'en-US', '1.23 kB'],
    [9876, 'en-US', '9.88 kB'],
    [4_000_000_000, 'en-US', '4.00 GB'],
    [1e28, 'en-US', '10,000.00 YB'],
    [1234, 'de-DE', '1,23 kB'],
    [1e28, 'de-DE', '10.000,00 YB'],
  ])('%d bytes in %s read %s', (n, locale, text) => {
    expect(formatBytes(n, 2, locale)).toBe(text);
  });

  it("uses the user's locale when none is given", () => {
    // jsdom reports en-US as the browser's language.
    expect(formatBytes(1234, 2)).toBe('1.23 kB');
  });
});

describe('formatBytes rejects what is not a finite number', () => {
  it.each([NaN, Infinity, -Infinity])('%d', (n) => {
    expect(() => formatBytes(n)).toThrow(TypeError);
  });

  it('a string', () => {
    expect(() => formatBytes('12' as unknown as number)).toThrow(TypeError);
  });
});
