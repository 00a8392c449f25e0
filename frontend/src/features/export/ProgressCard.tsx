import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { progressFigures, type DownloadStatus, type PageStage } from './downloadStatus';
import { ProgressBar } from './ProgressBar';

const STAGE_LABELS: Partial<Record<PageStage, string>> = {
  downloading: 'Downloading',
  preparing: 'Preparing...',
  stopping: 'Stopping...',
};

const NBSP = '\u00a0';

/** The running export: stage, figures, bar, files, speed and time remaining, and "Stop". */
export function ProgressCard({ status, onStop }: { status: DownloadStatus; onStop: () => void }) {
  const { figures, files, percent, barValue, barMax, speed, remaining } = progressFigures(status);
  return (
    <>
      <Card className="flex flex-col gap-3">
        <div className="flex items-center justify-between gap-4 text-base">
          <h2 className="font-semibold focus:outline-none" tabIndex={-1} data-screen-focus>
            {(status.stage && STAGE_LABELS[status.stage]) ?? ''}
          </h2>
          <div className="flex flex-col items-end text-sm tabular-nums">
            {figures && <span>{figures}</span>}
            {files && <span data-testid="files">{files}</span>}
          </div>
        </div>
        <ProgressBar value={barValue} max={barMax} percent={percent} valueText={figures} />
        <div className="flex justify-between text-sm text-muted" data-testid="rate-row">
          <span>{speed ? `${speed}/s` : NBSP}</span>
          <span>{remaining ? `${remaining} remaining` : NBSP}</span>
        </div>
      </Card>
      <div className="flex justify-center py-4">
        <Button variant="outline" size="sm" onClick={onStop} disabled={status.stage === 'stopping'}>
          Stop
        </Button>
      </div>
    </>
  );
}
