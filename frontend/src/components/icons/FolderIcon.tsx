/** A closed folder with a tab, filled in the current text colour. */
export function FolderIcon({ className = '' }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 48 48" fill="currentColor" aria-hidden="true">
      <path d="M4 12a4 4 0 0 1 4-4h10.3a4 4 0 0 1 2.9 1.2l2.6 2.8H40a4 4 0 0 1 4 4v2H4z" opacity="0.7" />
      <path d="M4 19a3 3 0 0 1 3-3h34a3 3 0 0 1 3 3v18a4 4 0 0 1-4 4H8a4 4 0 0 1-4-4z" />
    </svg>
  );
}
