/** The user's locale as the web view reports it, for numbers shown to the user. */
export function userLocale(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.language || undefined;
}

/** A whole count with the digit grouping of the user's locale: 12345 -> "12,345". */
export function formatCount(n: number, locale: string | undefined = userLocale()): string {
  return new Intl.NumberFormat(locale).format(n);
}
