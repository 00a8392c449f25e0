import { SetupScreen } from '../features/account/SetupScreen';
import { useDestination } from '../features/account/useDestination';
import { useDownloadStatus } from '../features/export/downloadStatusContext';
import { ProgressScreen } from '../features/export/ProgressScreen';

/** Holds the destination choice and shows the setup screen, or the export once one is started. */
export function MainArea() {
  const { destination, select } = useDestination();
  const { status, startDownload } = useDownloadStatus();
  return (
    <main className="min-h-0 overflow-y-auto p-4">
      {status.stage !== undefined ? (
        <ProgressScreen destination={destination} />
      ) : (
        <SetupScreen destination={destination} onSelect={() => void select()} onStart={(d) => void startDownload(d)} />
      )}
    </main>
  );
}
