import { describe, expect, it } from 'vitest';
import { formatDay } from './formatDate';

describe('formatDay', () => {
  it.each([
    [Date.UTC(2026, 11, 15, 12, 0), '15 Dec 2026'],
    [Date.UTC(2026, 0, 1, 0, 0), '1 Jan 2026'],
    [Date.UTC(2025, 11, 31, 23, 59, 59, 999), '31 Dec 2025'],
    [0, '1 Jan 1970'],
  ])('%d is %s', (ms, text) => {
    expect(formatDay(ms)).toBe(text);
  });

  it.each([NaN, Infinity, '2026'])('refuses %j', (value) => {
    expect(() => formatDay(value as number)).toThrow(`formatDay: not a finite number: ${String(value)}`);
  });
});
