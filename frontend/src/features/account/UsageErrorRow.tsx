import { Button } from '../../components/Button';
import { FailureMessage } from '../../components/FailureMessage';
import { failureText } from '../../lib/failureText';

/**
 * Shown in place of the usage when it could not be fetched: why, in plain
 * words with the program's text below, and "Retry", which asks again.
 */
export function UsageErrorRow({ error, onRetry }: { error?: unknown; onRetry: () => void }) {
  const failure = error === undefined || error === null ? undefined : failureText(error);
  return (
    <div className="flex items-center gap-2 text-danger" role="alert">
      <div className="min-w-0 flex-1">
        <p className="font-bold">Error</p>
        <p className="text-xs">Failed while trying to fetch account status.</p>
        {failure && <FailureMessage failure={failure} className="mt-1 text-xs" />}
      </div>
      <Button variant="ghost" size="sm" className="text-danger" onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}
