/** A downward arrow: a vertical stroke ending in an open arrowhead. */
export function ArrowDownIcon({ className = '' }: { className?: string }) {
  return (
    <svg
      className={className}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.5}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M12 3.5v17" />
      <path d="M5.5 14l6.5 6.5 6.5-6.5" />
    </svg>
  );
}
