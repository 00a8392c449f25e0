import { createContext, useContext } from 'react';
import type { DownloadStatus } from './downloadStatus';

export interface DownloadStatusContextValue {
  status: DownloadStatus;
  /** Shows "Preparing..." at once, then asks the program to export into `destination`. */
  startDownload: (destination: string) => Promise<void>;
  /**
   * With a run going: shows "Stopping..." at once, asks the program to stop
   * the run, then shows "Stopped". Otherwise returns the page to the setup
   * screen and frees the program's run slot.
   */
  stopDownload: () => Promise<void>;
}

export const DownloadStatusContext = createContext<DownloadStatusContextValue | null>(null);

/** The export status and its actions; only inside `DownloadStatusProvider`. */
export function useDownloadStatus(): DownloadStatusContextValue {
  const value = useContext(DownloadStatusContext);
  if (!value) throw new Error('useDownloadStatus must be used inside DownloadStatusProvider');
  return value;
}
