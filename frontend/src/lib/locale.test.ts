import { describe, expect, it, vi } from 'vitest';
import { formatCount, formatFiles, languageTag, userLocale } from './locale';
import { formatBytes } from './formatBytes';

const reportLanguage = (language: string) => vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);

describe('userLocale', () => {
  it.each([
    // What WebKitGTK reports under LANG=C.UTF-8 or LANG=C.
    ['C', undefined],
    ['', undefined],
    ['en_US.UTF-8', undefined],
    ['en-US', 'en-US'],
    ['en-us', 'en-US'],
    ['de-DE', 'de-DE'],
    ['pt-BR', 'pt-BR'],
  ])('navigator.language %j gives %j', (language, locale) => {
    reportLanguage(language);
    expect(userLocale()).toBe(locale);
  });
});

describe('languageTag', () => {
  it.each([
    [undefined, undefined],
    ['C', undefined],
    ['x', undefined],
    ['fr-ca', 'fr-CA'],
  ])('%j gives %j', (tag, canonical) => {
    expect(languageTag(tag)).toBe(canonical);
  });
});

describe('the formatters under the language the web view reports', () => {
  it.each([
    ['de-DE', '12.345', '1,23 kB'],
    ['en-US', '12,345', '1.23 kB'],
  ])('%j: 12345 files read %j and 1234 bytes %j', (language, count, bytes) => {
    reportLanguage(language);
    expect(formatCount(12_345)).toBe(count);
    expect(formatBytes(1234, 2)).toBe(bytes);
  });

  it('a language that is no tag leaves the choice to the engine instead of throwing', () => {
    const engine = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    reportLanguage('C');
    expect(formatCount(12_345)).toBe(new Intl.NumberFormat().format(12_345));
    expect(formatBytes(1234, 2)).toBe(`${engine.format(1.234)} kB`);
  });
});

describe('formatFiles', () => {
  it.each([
    [0, 'en-US', '0 files'],
    [1, 'en-US', '1 file'],
    [2, 'en-US', '2 files'],
    [12_345, 'en-US', '12,345 files'],
    [12_345, 'de-DE', '12.345 files'],
  ])('%d in %s is %s', (n, locale, text) => {
    expect(formatFiles(n, locale)).toBe(text);
  });
});
