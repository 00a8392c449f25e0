import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { progressFigures, type DownloadStatus } from './downloadStatus';

interface StoppedScreenProps {
  status: DownloadStatus;
  onResume: () => void;
  onBack: () => void;
}

/**
 * The user stopped the export: how far it got, and the two ways on: carry on
 * into the same folder, or back to the account screen.
 */
export function StoppedScreen({ status, onResume, onBack }: StoppedScreenProps) {
  const { files } = progressFigures(status);
  return (
    <Card className="flex flex-col items-center gap-3 text-center">
      <h2 className="text-lg font-semibold focus:outline-none" tabIndex={-1} data-screen-focus>
        Stopped
      </h2>
      {files && (
        <p className="text-base tabular-nums" data-testid="stopped-files">
          {files}
        </p>
      )}
      <p className="text-sm text-muted">
        The files downloaded so far stay in the folder. Resume carries on from where the export stopped.
      </p>
      <div className="mt-2 flex gap-4">
        <Button variant="primary" size="sm" onClick={onResume}>
          Resume
        </Button>
        <Button variant="outline" size="sm" onClick={onBack}>
          Back
        </Button>
      </div>
    </Card>
  );
}
