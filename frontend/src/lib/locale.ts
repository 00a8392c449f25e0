/**
 * The user's locale as the web view reports it, for numbers shown to the
 * user; absent when it reports none or something that is not a language tag.
 *
 * WebKitGTK passes on the process's POSIX locale, so under LANG=C.UTF-8 the
 * page sees "C", which every Intl formatter refuses with a RangeError. Such a
 * value is dropped here, and the formatters then use the engine's default.
 */
export function userLocale(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : languageTag(navigator.language);
}

/** `tag` in its canonical form ("en-us" -> "en-US"), or absent when Intl would refuse it. */
export function languageTag(tag: string | undefined): string | undefined {
  if (!tag) return undefined;
  try {
    return Intl.getCanonicalLocales(tag)[0];
  } catch {
    return undefined;
  }
}

/** A whole count with the digit grouping of the user's locale: 12345 -> "12,345". */
export function formatCount(n: number, locale: string | undefined = userLocale()): string {
  return new Intl.NumberFormat(locale).format(n);
}

/** A count of files with the locale's grouping and the right noun: "1 file", "12,345 files". */
export function formatFiles(n: number, locale: string | undefined = userLocale()): string {
  return `${formatCount(n, locale)} ${n === 1 ? 'file' : 'files'}`;
}
