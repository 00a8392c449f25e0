import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { formatBytes } from '../../lib/formatBytes';
import { formatCount } from '../../lib/locale';
import type { DownloadStatus } from './downloadStatus';
import { RunDetails } from './RunDetails';

/**
 * The export has finished: what the last record counted, the program's error
 * line when some files failed, the run's details, and the button that closes
 * the program.
 */
export function FinishedSummary({ status, onClose }: { status: DownloadStatus; onClose: () => void }) {
  return (
    <>
      <Card className="flex flex-col gap-4">
        <div className="text-center">
          <h2 className="text-lg font-semibold focus:outline-none" tabIndex={-1} data-screen-focus>
            Finished
          </h2>
          <p className="mt-4 text-base">
            {`Downloaded ${formatBytes(status.downloadedBytes)} in ${formatCount(status.totalFiles)} files`}
          </p>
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
