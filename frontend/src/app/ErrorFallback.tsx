/** Shown for the rest of the page's life once drawing the page has failed. */
export function ErrorFallback() {
  return (
    <div className="px-4 py-8 text-center text-lg text-danger" role="alert">
      <p>Something went wrong</p>
      <p className="text-sm">
        If the error continues, please contact support by e-mail at{' '}
        <span className="font-semibold select-all">{__SUPPORT_EMAIL__}</span>.
      </p>
    </div>
  );
}
