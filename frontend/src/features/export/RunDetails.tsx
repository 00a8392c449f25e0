import { useEffect } from 'react';
import { useMutation } from '@tanstack/react-query';
import * as shell from '../../shell';
import type { LastRun } from '../../shell';
import { Button } from '../../components/Button';
import { CheckCircleIcon } from '../../components/icons/CheckCircleIcon';
import { FolderIcon } from '../../components/icons/FolderIcon';
import { errorMessage } from '../../lib/errorMessage';
import { formatBytes } from '../../lib/formatBytes';
import { formatDuration } from '../../lib/formatDuration';
import { formatFiles } from '../../lib/locale';
import { FailureList } from './FailureList';
import { allVerified, filesOnDisk, useLastRun, verificationLine } from './lastRun';

// A rejected call carries the program's text as it is; anything else is described.
const plainText = (error: unknown): string => (typeof error === 'string' ? error : errorMessage(error));

function OpenFolderRow({ rootFolder }: { rootFolder: string }) {
  const open = useMutation({
    mutationFn: shell.openFolder,
    onError: (error) => shell.log('error', `failed to open folder:${errorMessage(error)}`),
  });
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-3">
        <FolderIcon className="size-8 shrink-0" />
        <p className="min-w-0 flex-1 font-mono text-xs wrap-anywhere" title="Export folder">
          {rootFolder}
        </p>
        <Button variant="outline" size="sm" onClick={() => open.mutate()}>
          Open folder
        </Button>
      </div>
      {open.isError && (
        <p className="text-sm text-error" role="alert">
          {`Could not open the folder: ${plainText(open.error)}`}
        </p>
      )}
    </div>
  );
}

function Figures({ run }: { run: LastRun }) {
  const verified = allVerified(run) && filesOnDisk(run) > 0;
  return (
    <>
      <dl className="grid grid-cols-[auto_minmax(0,1fr)] gap-x-4 gap-y-1 text-sm">
        <dt className="text-muted">Downloaded now</dt>
        <dd className="tabular-nums">{`${formatFiles(run.exportedFiles)}, ${formatBytes(run.exportedBytes)}`}</dd>
        <dt className="text-muted">Already on disk</dt>
        <dd className="tabular-nums">{`${formatFiles(run.presentFiles)}, ${formatBytes(run.presentBytes)}`}</dd>
        {run.notFoundFiles > 0 && (
          <>
            <dt className="text-muted">No longer at the service</dt>
            <dd className="tabular-nums">{formatFiles(run.notFoundFiles)}</dd>
          </>
        )}
        {run.failedFiles > 0 && (
          <>
            <dt className="text-muted">Could not be downloaded</dt>
            <dd className="tabular-nums">{formatFiles(run.failedFiles)}</dd>
          </>
        )}
        {run.endedAt > 0 && (
          <>
            <dt className="text-muted">Time taken</dt>
            <dd className="tabular-nums">{formatDuration(Math.max(0, run.endedAt - run.startedAt))}</dd>
          </>
        )}
      </dl>
      <p className={`flex items-center gap-2 text-sm font-semibold ${verified ? 'text-success-ink' : ''}`}>
        {verified && <CheckCircleIcon className="size-5 shrink-0" />}
        <span>{verificationLine(run)}</span>
      </p>
    </>
  );
}

/**
 * The finished run as the program recorded it, in the same breakdown as the
 * terminal's: what was downloaded and what was already there, what the
 * service no longer has and what could not be downloaded, how long it took,
 * what the MD5 check found, the files that failed, and the folder the files
 * are in.
 */
export function RunDetails() {
  const { data: run, isPending, isError, error } = useLastRun();

  useEffect(() => {
    if (isError) shell.log('error', `last run: ${errorMessage(error)}`);
  }, [isError, error]);

  if (isPending) {
    return (
      <div
        role="status"
        aria-label="Loading the run's details"
        className="flex flex-col gap-2 border-t border-line pt-4"
      >
        <div className="h-4 w-56 animate-pulse rounded-full bg-skeleton" />
        <div className="h-4 w-40 animate-pulse rounded-full bg-skeleton" />
      </div>
    );
  }
  if (isError) return <p className="text-sm text-muted">The details of this run are not available.</p>;
  if (!run) return null;
  return (
    <div className="flex flex-col gap-4 border-t border-line pt-4 text-left">
      <Figures run={run} />
      {run.failures.length > 0 && <FailureList failures={run.failures} total={run.failedFiles} />}
      <OpenFolderRow rootFolder={run.rootFolder} />
    </div>
  );
}
