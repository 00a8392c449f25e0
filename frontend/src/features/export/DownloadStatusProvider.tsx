import { useCallback, useEffect, useMemo, useReducer, type ReactNode } from 'react';
import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';
import { downloadStatusReducer, initialDownloadStatus } from './downloadStatus';
import { DownloadStatusContext, type DownloadStatusContextValue } from './downloadStatusContext';

/**
 * Owns the export status while the user is signed in: folds every "stats"
 * record into it and starts and stops runs.
 *
 * The shell hands over records that pile up while the page is busy in one go;
 * React batches the dispatches of one task, so a burst of thousands of
 * records is folded by the reducer and drawn once.
 */
export function DownloadStatusProvider({ children }: { children: ReactNode }) {
  const [status, dispatch] = useReducer(downloadStatusReducer, initialDownloadStatus);

  useEffect(() => shell.onStats((record) => dispatch({ type: 'UPDATE', record, now: Date.now() })), []);

  const startDownload = useCallback(async (destination: string) => {
    dispatch({ type: 'START' });
    try {
      await shell.startDownload(destination);
    } catch (error) {
      shell.log('error', `failed to start download:${errorMessage(error)}`);
    }
  }, []);

  const stopDownload = useCallback(async () => {
    dispatch({ type: 'STOP' });
    try {
      await shell.stopDownload();
    } catch (error) {
      shell.log('error', `failed to stop download:${errorMessage(error)}`);
    }
  }, []);

  const value = useMemo<DownloadStatusContextValue>(
    () => ({ status, startDownload, stopDownload }),
    [status, startDownload, stopDownload],
  );
  return <DownloadStatusContext.Provider value={value}>{children}</DownloadStatusContext.Provider>;
}
