import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { formatBytes } from '../../lib/formatBytes';
import { formatCount } from '../../lib/locale';
import type { DownloadStatus } from './downloadStatus';

/** The export has finished: what was written, and the button that closes the program. */
export function FinishedSummary({ status, onClose }: { status: DownloadStatus; onClose: () => void }) {
  return (
    <>
      <Card className="text-center">
        <h2 className="text-lg font-semibold">Finished</h2>
        <p className="mt-4 text-base">
          {`Downloaded ${formatBytes(status.downloadedBytes)} in ${formatCount(status.totalFiles)} files`}
        </p>
      </Card>
      {/* The whole row closes the program, not only the button. */}
      <div className="flex cursor-pointer justify-center py-4" onClick={onClose} data-testid="close-row">
        <Button variant="primary">Close</Button>
      </div>
    </>
  );
}
