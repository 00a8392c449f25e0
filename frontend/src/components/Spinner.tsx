const SIZES = { sm: 'w-4', lg: 'w-10' } as const;

/** A turning spinner in the current text colour: 1 rem (sm) or 2.5 rem (lg). */
export function Spinner({ size }: { size: keyof typeof SIZES }) {
  return <span className={`loading loading-spinner ${SIZES[size]}`} role="status" aria-label="Loading" />;
}
