import { Button } from '../../components/Button';

/** The export has failed: the program's message and a button that starts it again. */
export function FailedBox({ error, onRetry }: { error?: string; onRetry: () => void }) {
  return (
    <div className="w-full rounded-lg border border-failed-line bg-failed p-4 text-center" role="alert">
      <h2 className="text-lg font-semibold focus:outline-none" tabIndex={-1} data-screen-focus>
        Error
      </h2>
      <p className="text-base break-words">{error || 'Unexpected error'}</p>
      <Button variant="outline" size="sm" className="mt-4" onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}
