import { useCallback, useEffect, useMemo, useReducer, type ReactNode } from 'react';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';
import { downloadStatusReducer, initialDownloadStatus } from './downloadStatus';
import { DownloadStatusContext, type DownloadStatusContextValue } from './downloadStatusContext';
import { lastRunKeys } from './lastRun';

/**
 * Owns the export status while the user is signed in: folds every "stats"
 * record into it and starts and stops runs.
 *
 * The shell hands over records that pile up while the page is busy in one go;
 * React batches the dispatches of one task, so a burst of thousands of
 * records is folded by the reducer and drawn once.
 *
 * The summary of the last run ("lastRun" in the cache) changes whenever a
 * run starts, ends or is stopped, so each of those marks it for asking again.
 */
export function DownloadStatusProvider({ children }: { children: ReactNode }) {
  const [status, dispatch] = useReducer(downloadStatusReducer, initialDownloadStatus);
  const queryClient = useQueryClient();

  useEffect(
    () =>
      shell.onStats((record) => {
        dispatch({ type: 'UPDATE', record });
        if (record.stage === 'finished' || record.stage === 'failed') {
          void queryClient.invalidateQueries({ queryKey: lastRunKeys.all });
        }
      }),
    [queryClient],
  );

  const { mutateAsync: start } = useMutation({
    mutationFn: shell.startDownload,
    // The summary of an earlier run must not stand in for this one's when it ends.
    onMutate: () => queryClient.removeQueries({ queryKey: lastRunKeys.all }),
    onError: (error) => shell.log('error', `failed to start download:${errorMessage(error)}`),
  });

  const { mutateAsync: stop } = useMutation({
    mutationFn: shell.stopDownload,
    onError: (error) => shell.log('error', `failed to stop download:${errorMessage(error)}`),
    onSettled: () => void queryClient.invalidateQueries({ queryKey: lastRunKeys.all }),
  });

  // Both actions switch the screen at once and only then ask the program;
  // their rejections are logged by the mutations and go no further.
  const startDownload = useCallback(
    async (destination: string) => {
      dispatch({ type: 'START' });
      await start(destination).catch(() => undefined);
    },
    [start],
  );

  // A run going shows "Stopping..." until the program has taken the stop,
  // then "Stopped" (the program's "stopped" record usually comes first).
  const stopDownload = useCallback(async () => {
    dispatch({ type: 'STOP' });
    await stop().catch(() => undefined);
    dispatch({ type: 'STOPPED' });
  }, [stop]);

  const value = useMemo<DownloadStatusContextValue>(
    () => ({ status, startDownload, stopDownload }),
    [status, startDownload, stopDownload],
  );
  return <DownloadStatusContext.Provider value={value}>{children}</DownloadStatusContext.Provider>;
}
