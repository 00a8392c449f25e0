// Day, short month name and year, in the page's own language (English), so
// that "3 Apr" can never be read as 4 March; the day is the user's local day.
const dayMonthYear = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });

/** A moment in milliseconds since the epoch as its local calendar day: "15 Dec 2026". */
export function formatDay(ms: number): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) {
    throw new TypeError(`formatDay: not a finite number: ${String(ms)}`);
  }
  return dayMonthYear.format(ms);
}
