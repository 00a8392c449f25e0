import { describe, expect, it } from 'vitest';
import { formatDuration } from './formatDuration';

const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe('formatDuration', () => {
  it.each([
    [0, 'less than a second'],
    [0.2, 'less than a second'],
    [158, 'less than a second'],
    [999.4, 'less than a second'],
    [1000, '1s'],
    [1999, '1s'],
    [59_900, '59s'],
    [60 * S, '1m'],
    [80 * S, '1m 20s'],
    [H + 2 * M + 5 * S, '1h 2m'],
    [H + 5 * S, '1h 5s'],
    [D + H + M + S, '1d 1h'],
    [2 * D, '2d'],
    [365 * D + 3 * H, '1y 3h'],
    [800 * D, '2y 70d'],
    // Seconds are cut, not rounded...
    [2999, '2s'],
    // ...but a floating-point hair under a whole second counts as it.
    [3 * S - 0.00000001, '3s'],
    [-1500, '-1s'],
    [-500, 'less than a second'],
  ])('%d ms reads %s', (t, text) => {
    expect(formatDuration(t)).toBe(text);
  });

  it.each([NaN, Infinity, -Infinity])('rejects %d', (t) => {
    expect(() => formatDuration(t)).toThrow(TypeError);
  });
});
