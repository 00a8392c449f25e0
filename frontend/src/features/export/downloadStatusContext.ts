import { createContext, useContext } from 'react';
import type { DownloadStatus } from './downloadStatus';

export interface DownloadStatusContextValue {
  status: DownloadStatus;
  /** Shows "Preparing..." at once, then asks the program to export into `destination`. */
  startDownload: (destination: string) => Promise<void>;
  /** Returns the page to the setup screen, then asks the program to stop the run. */
  stopDownload: () => Promise<void>;
}

export const DownloadStatusContext = createContext<DownloadStatusContextValue | null>(null);

/** The export status and its actions; only inside `DownloadStatusProvider`. */
export function useDownloadStatus(): DownloadStatusContextValue {
  const value = useContext(DownloadStatusContext);
  if (!value) throw new Error('useDownloadStatus must be used inside DownloadStatusProvider');
  return value;
}
