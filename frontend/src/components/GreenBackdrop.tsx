import type { ReactNode } from 'react';

/** The full-window green gradient behind the loading and sign-in screens. */
export function GreenBackdrop({ children }: { children: ReactNode }) {
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-brand-deep bg-linear-to-b from-brand-light to-brand-deep text-white">
      {children}
    </div>
  );
}
