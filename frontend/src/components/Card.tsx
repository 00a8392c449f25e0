import type { ReactNode } from 'react';

/** A white card with the theme's border, corner radius and padding. */
export function Card({ children, className = '' }: { children: ReactNode; className?: string }) {
  return <div className={`w-full rounded-lg border border-line bg-white p-4 ${className}`}>{children}</div>;
}
