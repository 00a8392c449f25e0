import { userLocale } from './locale';

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'] as const;

// Three significant digits, no grouping, a point as separator and no trailing
// zeros, whatever the user's locale: 1.23, 1.5, 1000.
const threeDigits = new Intl.NumberFormat('en-US', {
  maximumSignificantDigits: 3,
  useGrouping: false,
});

/**
 * A byte count in decimal units (steps of 1000): 1234 -> "1.23 kB".
 *
 * Without `fractionDigits` the number is rounded to three significant digits
 * after the unit is chosen (999,999,999 -> "1000 MB"). With them it shows
 * exactly that many fraction digits in the user's locale ("1.23 kB",
 * "1,23 kB" in German). Throws on anything but a finite number.
 */
export function formatBytes(n: number, fractionDigits?: number, locale: string | undefined = userLocale()): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) {
    throw new TypeError(`formatBytes: not a finite number: ${String(n)}`);
  }
  if (n < 0) return `-${formatBytes(-n, fractionDigits, locale)}`;

  const localised = (x: number): string =>
    x.toLocaleString(locale, {
      minimumFractionDigits: fractionDigits,
      maximumFractionDigits: fractionDigits,
    });

  if (n < 1) {
    return `${fractionDigits === undefined ? String(n) : localised(n)} B`;
  }
  const exponent = Math.min(Math.floor(Math.log10(n) / 3), UNITS.length - 1);
  const quotient = n / 1000 ** exponent;
  const number = fractionDigits === undefined ? threeDigits.format(quotient) : localised(quotient);
  return `${number} ${UNITS[exponent]}`;
}
