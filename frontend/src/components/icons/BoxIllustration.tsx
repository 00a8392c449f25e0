/** An open cardboard box with an arrow rising out of it: the account's storage. */
export function BoxIllustration({ className = '' }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 64 64" aria-hidden="true">
      {/* inside of the box */}
      <path d="M10 30l22-9 22 9-22 9z" fill="#0f8f4a" />
      {/* the arrow, its foot inside the box */}
      <path
        d="M32 33V5M22.5 14.5L32 5l9.5 9.5"
        fill="none"
        stroke="#1fc762"
        strokeWidth={4.5}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
      {/* front faces */}
      <path d="M10 30l22 9v21l-22-9z" fill="#7fdca6" />
      <path d="M54 30l-22 9v21l22-9z" fill="#46c982" />
      {/* flaps folded out over the front edges */}
      <path d="M10 30l22 9-6 7-22-9z" fill="#b4ecc9" />
      <path d="M54 30l-22 9 6 7 22-9z" fill="#9be3b8" />
      {/* a strip of tape down the front edge */}
      <path d="M32 46v14" stroke="#2d264b" strokeOpacity="0.15" strokeWidth={2} />
    </svg>
  );
}
