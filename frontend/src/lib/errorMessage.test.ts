import { describe, expect, it } from 'vitest';
import { errorMessage } from './errorMessage';

const cycle: Record<string, unknown> = {};
cycle.self = cycle;

describe('errorMessage', () => {
  it.each<[string, unknown, string]>([
    ['a rejected call: its text in double quotes', 'invalid state', '"invalid state"'],
    ['JSON escapes inside the quotes', 'bad "quote"\nnext', '"bad \\"quote\\"\\nnext"'],
    ['an Error: its message', new Error('could not create directory'), 'could not create directory'],
    ['an object with a text message', { message: 'context canceled', code: 1 }, 'context canceled'],
    ['an object whose message is not text', { message: 42 }, '{"message":42}'],
    ['an object without message', { code: 404 }, '{"code":404}'],
    ['a number', 500, '500'],
    ['null', null, 'null'],
    ['an absent value', undefined, ''],
    ['a value JSON cannot write', 12n, '12'],
    ['a cycle', cycle, '[object Object]'],
  ])('%s', (_, value, text) => {
    expect(errorMessage(value)).toBe(text);
  });
});
