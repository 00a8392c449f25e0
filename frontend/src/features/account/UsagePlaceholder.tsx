/** Two pulsing bars where the usage will appear. */
export function UsagePlaceholder() {
  return (
    <div role="status" aria-label="Loading account usage">
      <div className="mb-2 h-7 w-48 animate-pulse rounded-full bg-skeleton" />
      <div className="h-4 w-32 animate-pulse rounded-full bg-skeleton" />
    </div>
  );
}
