import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { formatCount, formatFiles } from '../../lib/locale';
import type { DownloadStatus } from './downloadStatus';
import { changesLine, finishedHeadline, useLastRun } from './lastRun';
import { RunDetails } from './RunDetails';

/**
 * The export has finished: what the run downloaded (once its summary is
 * read; without it only the rows the last record counts as done), the
 * program's error line when some files failed, the run's details, and the
 * button that closes the program.
 */
export function FinishedSummary({ status, onClose }: { status: DownloadStatus; onClose: () => void }) {
  const { data: run, isError } = useLastRun();
  return (
    <>
      <Card className="flex flex-col gap-4">
        <div className="text-center">
          <h2 className="text-lg font-semibold focus:outline-none" tabIndex={-1} data-screen-focus>
            Finished
          </h2>
          {run && <p className="mt-4 text-base">{finishedHeadline(run)}</p>}
          {run && changesLine(run) && <p className="mt-2 text-base wrap-anywhere">{changesLine(run)}</p>}
          {isError && (
            <p className="mt-4 text-base">{`${formatCount(status.downloadedFiles)} of ${formatFiles(status.totalFiles)} done`}</p>
          )}
          {status.error && <p className="mt-2 text-base font-semibold text-error">{status.error}</p>}
        </div>
        <RunDetails />
      </Card>
      {/* The whole row closes the program, not only the button. */}
      <div className="flex cursor-pointer justify-center py-4" onClick={onClose} data-testid="close-row">
        <Button variant="primary">Close</Button>
      </div>
    </>
  );
}
