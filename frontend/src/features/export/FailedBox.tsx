import { Button } from '../../components/Button';
import { FailureMessage } from '../../components/FailureMessage';
import { failureText } from '../../lib/failureText';

interface FailedBoxProps {
  error?: string;
  onRetry: () => void;
  onBack: () => void;
  /** Offered when the destination is what failed: a new folder, then the account screen. */
  onChangeFolder?: () => void;
}

/**
 * The export has failed: the program's message (in plain words when the
 * page knows its cause) and the ways on: start it
 * again, choose another folder when the folder is the cause, or go back to
 * the account screen.
 */
export function FailedBox({ error, onRetry, onBack, onChangeFolder }: FailedBoxProps) {
  // A cause the page knows is said in plain words, the program's text below it.
  const plain = error ? failureText(error).plain : undefined;
  return (
    <div className="w-full rounded-lg border border-failed-line bg-failed p-4 text-center" role="alert">
      <h2 className="text-lg font-semibold focus:outline-none" tabIndex={-1} data-screen-focus>
        Error
      </h2>
      {plain ? (
        <FailureMessage failure={{ plain, details: error ?? '' }} className="text-base break-words" />
      ) : (
        <p className="text-base break-words">{error || 'Unexpected error'}</p>
      )}
      {onChangeFolder && (
        <p className="mt-2 text-sm">
          The download folder cannot be used. Choose another folder, or fix this one and retry.
        </p>
      )}
      <div className="mt-4 flex flex-wrap justify-center gap-4">
        <Button variant="outline" size="sm" onClick={onRetry}>
          Retry
        </Button>
        {onChangeFolder && (
          <Button variant="primary" size="sm" onClick={onChangeFolder}>
            Change folder
          </Button>
        )}
        <Button variant="ghost" size="sm" onClick={onBack}>
          Back
        </Button>
      </div>
    </div>
  );
}
