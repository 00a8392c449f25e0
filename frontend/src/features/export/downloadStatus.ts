import type { Stage, StatusRecord } from '../../shell';
import { formatBytes } from '../../lib/formatBytes';
import { formatDuration } from '../../lib/formatDuration';
import { formatCount, formatFiles } from '../../lib/locale';

/**
 * Where the page is with a run: a run's own stage, or "stopping" from the
 * user's Stop until the program has taken it (a moment: it does not wait for
 * the transfers to wind down).
 */
export type PageStage = Stage | 'stopping';

/**
 * The page's view of the export: the last record's figures, with the pace
 * and time left as the program worked them out from the bytes received in
 * this run (files found on disk never count towards the pace). No `stage`
 * means no export has been started on this page (the setup screen shows).
 */
export interface DownloadStatus {
  stage?: PageStage;
  downloadedFiles: number;
  totalFiles: number;
  downloadedBytes: number;
  totalBytes: number;
  error?: string;
  /** Bytes per second over the last seconds; 0 or absent while there is none to show. */
  bytesPerSecond?: number;
  /** Seconds the bytes left take at that pace; absent without a pace. */
  secondsLeft?: number;
}

/**
 * START: the user started a run. STOP: the user asked for a stop (or, with no
 * run going, to leave the run's screen). STOPPED: the program answered the
 * stop. UPDATE: a record of the run arrived.
 */
export type DownloadAction =
  { type: 'START' } | { type: 'STOP' } | { type: 'STOPPED' } | { type: 'UPDATE'; record: StatusRecord };

export const initialDownloadStatus: DownloadStatus = {
  downloadedFiles: 0,
  totalFiles: 0,
  downloadedBytes: 0,
  totalBytes: 0,
};

export function downloadStatusReducer(state: DownloadStatus, action: DownloadAction): DownloadStatus {
  switch (action.type) {
    case 'START':
      return { ...state, stage: 'preparing' };
    case 'STOP':
      return isRunning(state.stage) ? { ...state, stage: 'stopping' } : initialDownloadStatus;
    case 'STOPPED':
      return state.stage === 'stopping' ? { ...state, stage: 'stopped' } : state;
    case 'UPDATE': {
      const { record } = action;
      // The stopped run's records still on their way, and a stop told after
      // the page has left the run's screen, are old news.
      if (record.stage === 'stopped' && !isRunning(state.stage) && state.stage !== 'stopping') return state;
      if (isRunning(record.stage) && (state.stage === 'stopping' || state.stage === 'stopped')) return state;
      const next: DownloadStatus = { ...state, ...record };
      // A record without a time left clears the one before it.
      if (record.secondsLeft === undefined) delete next.secondsLeft;
      return next;
    }
    default:
      return state;
  }
}

/** A run that is listing or downloading. */
export function isRunning(stage: PageStage | undefined): boolean {
  return stage === 'preparing' || stage === 'downloading';
}

/** What the progress card shows, worked out from the status at each drawing. */
export interface ProgressFigures {
  /** Whole percent of the bytes done, at most 100; NaN while nothing is known. */
  percent: number;
  /** "1.23 kB / 9.88 kB (12%)", or absent while there is nothing to count. */
  figures?: string;
  /** "1,234 of 12,345 files", "... files listed" while preparing; absent before the first count. */
  files?: string;
  /** Bytes done for the bar; absent while preparing, when the bar only moves. */
  barValue?: number;
  barMax: number;
  /** "1.5 MB", shown with "/s"; absent while the record gives no pace. */
  speed?: string;
  /** "2m 5s" or "less than a second", shown with " remaining"; absent without a pace. */
  remaining?: string;
}

export function progressFigures(status: DownloadStatus, locale?: string): ProgressFigures {
  const { downloadedBytes, totalBytes, bytesPerSecond, secondsLeft, stage, downloadedFiles, totalFiles } = status;
  const percent = Math.min(100, Math.trunc((downloadedBytes / totalBytes) * 100));
  const result: ProgressFigures = {
    percent,
    barMax: totalBytes,
    barValue: stage === 'preparing' ? undefined : downloadedBytes,
  };
  if (!Number.isNaN(percent) && totalBytes !== 0 && downloadedBytes !== 0) {
    result.figures = `${formatBytes(downloadedBytes)} / ${formatBytes(totalBytes)} (${percent}%)`;
  }
  if (totalFiles !== 0) {
    const files = `${formatCount(downloadedFiles, locale)} of ${formatFiles(totalFiles, locale)}`;
    result.files = stage === 'preparing' ? `${files} listed` : files;
  }
  if (stage === 'downloading' && bytesPerSecond !== undefined && bytesPerSecond > 0) {
    result.speed = formatBytes(bytesPerSecond);
    // More bytes counted than the total (a file that grew) reads as nothing left.
    if (secondsLeft !== undefined) result.remaining = formatDuration(Math.max(0, secondsLeft) * 1000);
  }
  return result;
}
