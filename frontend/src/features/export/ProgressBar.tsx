/**
 * A thin bar in the primary colour on a faint neutral track. Without a value
 * the bar is indeterminate: a short segment slides from side to side and back
 * every five seconds.
 */
export function ProgressBar({ value, max }: { value?: number; max: number }) {
  return (
    <progress
      className="progress progress-primary h-2 w-full rounded-2xl bg-neutral/20"
      value={value}
      max={max > 0 ? max : 1}
      aria-label="Export progress"
    />
  );
}
