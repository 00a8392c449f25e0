import { useEffect } from 'react';
import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';
import { lastRunLine, useLastRun } from './lastRun';

/**
 * One line about the last export on this store, for the account screen:
 * nothing while it loads, when none has run, or when it cannot be had (the
 * failure is logged).
 */
export function LastRunLine() {
  const { data: run, isError, error } = useLastRun();

  useEffect(() => {
    if (isError) shell.log('error', `last run: ${errorMessage(error)}`);
  }, [isError, error]);

  if (!run) return null;
  const problem =
    run.outcome === 'failed' || run.outcome === 'interrupted' || run.failedFiles > 0 || run.notFoundFiles > 0;
  return (
    <p className={`text-center text-sm ${problem ? 'text-danger' : 'text-muted'}`} data-testid="last-run">
      {lastRunLine(run)}
    </p>
  );
}
