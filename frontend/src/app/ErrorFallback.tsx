/** Shown for the rest of the page's life once drawing the page has failed. */
export function ErrorFallback() {
  return (
    <div className="py-8 text-center text-lg text-danger" role="alert">
      <p>Something went wrong</p>
      <p className="text-sm">
        If the error continues, please contact support at{' '}
        <a className="underline" href={`mailto:${__SUPPORT_EMAIL__}`}>
          {__SUPPORT_EMAIL__}
        </a>
        .
      </p>
    </div>
  );
}
