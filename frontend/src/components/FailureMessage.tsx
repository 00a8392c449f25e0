import type { FailureText } from '../lib/failureText';

interface FailureMessageProps {
  failure: FailureText;
  /** Said when the cause is not one the page knows; without it, only the details show. */
  fallback?: string;
  className?: string;
}

/** A failure in plain words above a small details line with the program's own text. */
export function FailureMessage({ failure, fallback, className = '' }: FailureMessageProps) {
  return (
    <div className={className}>
      {(failure.plain ?? fallback) && <p>{failure.plain ?? fallback}</p>}
      {failure.details && (
        <p className="mt-1 text-xs break-words opacity-80" data-testid="failure-details">
          Details: {failure.details}
        </p>
      )}
    </div>
  );
}
