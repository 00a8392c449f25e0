/**
 * A thin bar in the primary colour on a faint neutral track. Without a value
 * the bar is indeterminate: a short segment slides from side to side and back
 * every five seconds.
 *
 * Screen readers get the whole percent and, when given, `valueText` (the
 * figures in words) instead of raw byte counts.
 */
export function ProgressBar({
  value,
  max,
  percent,
  valueText,
}: {
  value?: number;
  max: number;
  percent?: number;
  valueText?: string;
}) {
  const known = value !== undefined && percent !== undefined && !Number.isNaN(percent);
  return (
    <progress
      className="progress progress-primary h-2 w-full rounded-2xl bg-neutral/20"
      value={value}
      max={max > 0 ? max : 1}
      role="progressbar"
      aria-label="Export progress"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? percent : undefined}
      aria-valuetext={known ? valueText : undefined}
    />
  );
}
