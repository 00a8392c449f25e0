import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';
import { useDownloadStatus } from './downloadStatusContext';
import { FailedBox } from './FailedBox';
import { FinishedSummary } from './FinishedSummary';
import { ProgressCard } from './ProgressCard';

/** The main area during and after an export, by stage. */
export function ProgressScreen({ destination }: { destination?: string }) {
  const { status, startDownload, stopDownload } = useDownloadStatus();

  const retry = async (): Promise<void> => {
    if (!destination) return;
    try {
      await stopDownload();
      await startDownload(destination);
    } catch (error) {
      shell.log('error', `failed to retry download:${errorMessage(error)}`);
    }
  };

  switch (status.stage) {
    case 'failed':
      return <FailedBox error={status.error} onRetry={() => void retry()} />;
    case 'finished':
      return <FinishedSummary status={status} onClose={shell.quit} />;
    default:
      return <ProgressCard status={status} onStop={() => void stopDownload()} />;
  }
}
