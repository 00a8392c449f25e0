const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/**
 * A time span in milliseconds as its two largest non-zero parts:
 * 3,725,000 -> "1h 2m", 59,900 -> "59s", and any span under a second,
 * 0 included, as "less than a second".
 *
 * Seconds are cut, never rounded up. A negative span of a second or more is
 * shown as the positive one with a leading minus. Throws on anything but a
 * finite number.
 */
export function formatDuration(t: number): string {
  if (typeof t !== 'number' || !Number.isFinite(t)) {
    throw new TypeError(`formatDuration: not a finite number: ${String(t)}`);
  }
  if (Math.abs(t) < SECOND) return 'less than a second';
  if (t < 0) return `-${formatDuration(-t)}`;

  const days = Math.trunc(t / DAY);
  const parts: string[] = [];
  const add = (value: number, unit: string): void => {
    if (value !== 0) parts.push(`${value}${unit}`);
  };
  add(Math.trunc(days / 365), 'y');
  add(days % 365, 'd');
  add(Math.trunc(t / HOUR) % 24, 'h');
  add(Math.trunc(t / MINUTE) % 60, 'm');
  add(Math.floor(((t / SECOND) % 60) + 0.0000001), 's');
  return parts.slice(0, 2).join(' ');
}
