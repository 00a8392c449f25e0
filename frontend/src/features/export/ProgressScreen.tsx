import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';
import { destinationIsTheCause } from './destinationFailure';
import { useDownloadStatus } from './downloadStatusContext';
import { FailedBox } from './FailedBox';
import { FinishedSummary } from './FinishedSummary';
import { ProgressCard } from './ProgressCard';
import { StoppedScreen } from './StoppedScreen';

interface ProgressScreenProps {
  destination?: string;
  /** Opens the folder chooser; true when a folder was chosen. */
  onChangeFolder?: () => Promise<boolean>;
}

/** The main area during and after an export, by stage. */
export function ProgressScreen({ destination, onChangeFolder }: ProgressScreenProps) {
  const { status, startDownload, stopDownload } = useDownloadStatus();

  // The run that failed or was stopped still holds the program's run slot
  // until it is stopped, so every way on passes through a stop.
  const again = async (): Promise<void> => {
    if (!destination) return;
    try {
      await stopDownload();
      await startDownload(destination);
    } catch (error) {
      shell.log('error', `failed to retry download:${errorMessage(error)}`);
    }
  };
  const back = (): void => void stopDownload();
  // The new folder shows on the account screen, for the user to start there.
  const changeFolder = async (): Promise<void> => {
    if (onChangeFolder && (await onChangeFolder())) await stopDownload();
  };

  switch (status.stage) {
    case 'failed':
      return (
        <FailedBox
          error={status.error}
          onRetry={() => void again()}
          onBack={back}
          onChangeFolder={
            onChangeFolder && destinationIsTheCause(status.error ?? '', destination)
              ? () => void changeFolder()
              : undefined
          }
        />
      );
    case 'finished':
      return <FinishedSummary status={status} onClose={shell.quit} />;
    case 'stopped':
      return <StoppedScreen status={status} onResume={() => void again()} onBack={back} />;
    default:
      return <ProgressCard status={status} onStop={() => void stopDownload()} />;
  }
}
