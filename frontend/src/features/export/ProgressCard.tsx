import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { progressFigures, type DownloadStatus } from './downloadStatus';
import { ProgressBar } from './ProgressBar';

const STAGE_LABELS: Record<string, string> = {
  downloading: 'Downloading',
  preparing: 'Preparing...',
};

const NBSP = '\u00a0';

/** The running export: stage, figures, bar, speed and time remaining. */
export function ProgressCard({ status, onStop }: { status: DownloadStatus; onStop: () => void }) {
  const { figures, barValue, barMax, speed, remaining } = progressFigures(status);
  return (
    <>
      <Card className="flex flex-col gap-3">
        <div className="flex items-center justify-between gap-4 text-base">
          <span className="font-semibold">{STAGE_LABELS[status.stage ?? ''] ?? ''}</span>
          {figures && <span className="text-sm tabular-nums">{figures}</span>}
        </div>
        <ProgressBar value={barValue} max={barMax} />
        <div className="flex justify-between text-sm text-muted" data-testid="rate-row">
          <span>{speed ? `${speed}/s` : NBSP}</span>
          <span>{remaining ? `${remaining} remaining` : NBSP}</span>
        </div>
      </Card>
      {/* Kept for the program's own use: a running export is ended by signing out or closing the window. */}
      <div hidden>
        <Button variant="outline" size="sm" onClick={onStop}>
          Stop
        </Button>
      </div>
    </>
  );
}
