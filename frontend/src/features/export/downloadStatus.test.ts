import { describe, expect, it } from 'vitest';
import type { Stage, StatusRecord } from '../../shell';
import {
  downloadStatusReducer,
  initialDownloadStatus,
  progressFigures,
  type DownloadAction,
  type DownloadStatus,
} from './downloadStatus';

const rec = (
  stage: Stage,
  downloadedBytes = 0,
  totalBytes = 0,
  downloadedFiles = 0,
  totalFiles = 0,
  error = '',
  pace: { bytesPerSecond?: number; secondsLeft?: number } = {},
): StatusRecord => ({
  stage,
  error,
  downloadedFiles,
  totalFiles,
  downloadedBytes,
  totalBytes,
  bytesPerSecond: pace.bytesPerSecond ?? 0,
  ...(pace.secondsLeft === undefined ? {} : { secondsLeft: pace.secondsLeft }),
});

describe('downloadStatusReducer', () => {
  it('START sets "preparing" and keeps everything else', () => {
    const before: DownloadStatus = {
      ...initialDownloadStatus,
      downloadedBytes: 5,
      error: 'old',
      bytesPerSecond: 9,
      secondsLeft: 3,
    };
    expect(downloadStatusReducer(before, { type: 'START' })).toEqual({ ...before, stage: 'preparing' });
  });

  it('STOP returns exactly to the initial state', () => {
    const before: DownloadStatus = {
      stage: 'failed',
      downloadedFiles: 1,
      totalFiles: 2,
      downloadedBytes: 3,
      totalBytes: 4,
      error: 'boom',
      bytesPerSecond: 7,
      secondsLeft: 2,
    };
    const after = downloadStatusReducer(before, { type: 'STOP' });
    expect(after).toEqual({ downloadedFiles: 0, totalFiles: 0, downloadedBytes: 0, totalBytes: 0 });
    expect(Object.keys(after)).not.toContain('stage');
    expect(Object.keys(after)).not.toContain('secondsLeft');
  });

  it.each<[string, DownloadStatus, StatusRecord, Partial<DownloadStatus>]>([
    [
      'a listing record carries no pace',
      { ...initialDownloadStatus, stage: 'preparing' },
      rec('preparing', 0, 0, 17, 100),
      { stage: 'preparing', downloadedFiles: 17, totalFiles: 100, bytesPerSecond: 0, secondsLeft: undefined },
    ],
    [
      "a downloading record's pace and time left are the program's, taken as they are",
      { ...initialDownloadStatus, stage: 'downloading' },
      rec('downloading', 5_000_000, 9_000_000, 1, 3, '', { bytesPerSecond: 1_600_000, secondsLeft: 2.5 }),
      { downloadedBytes: 5_000_000, bytesPerSecond: 1_600_000, secondsLeft: 2.5 },
    ],
    [
      // A resumed run's first record counts the files found on disk: its
      // bytes are no pace, and the page makes none of them.
      'bytes found on disk make no pace',
      { ...initialDownloadStatus, stage: 'downloading' },
      rec('downloading', 500_000_000, 2_000_000_000, 324, 2000),
      { downloadedBytes: 500_000_000, bytesPerSecond: 0, secondsLeft: undefined },
    ],
    [
      'a record without a time left clears the earlier one',
      { ...initialDownloadStatus, stage: 'downloading', bytesPerSecond: 5, secondsLeft: 3 },
      rec('downloading', 1000, 2000),
      { bytesPerSecond: 0, secondsLeft: undefined },
    ],
    [
      'a failed record brings its message and zero counters',
      { ...initialDownloadStatus, stage: 'downloading', downloadedBytes: 10, bytesPerSecond: 5, secondsLeft: 1 },
      rec('failed', 0, 0, 0, 0, 'failed to download: x'),
      {
        stage: 'failed',
        error: 'failed to download: x',
        downloadedBytes: 0,
        bytesPerSecond: 0,
        secondsLeft: undefined,
      },
    ],
    [
      'a record of another stage clears an earlier error',
      { ...initialDownloadStatus, stage: 'failed', error: 'old' },
      rec('preparing'),
      { stage: 'preparing', error: '' },
    ],
  ])('UPDATE: %s', (_, before, record, expected) => {
    const after = downloadStatusReducer(before, { type: 'UPDATE', record });
    const { secondsLeft, ...rest } = expected;
    expect(after).toMatchObject(rest);
    if ('secondsLeft' in expected) {
      if (secondsLeft === undefined) expect(Object.keys(after)).not.toContain('secondsLeft');
      else expect(after.secondsLeft).toBe(secondsLeft);
    }
  });
});

describe('downloadStatusReducer around a stop', () => {
  const running: DownloadStatus = {
    stage: 'downloading',
    downloadedFiles: 10,
    totalFiles: 100,
    downloadedBytes: 1000,
    totalBytes: 10_000,
    error: '',
    bytesPerSecond: 50,
  };
  const reduce = (state: DownloadStatus, ...actions: DownloadAction[]) => actions.reduce(downloadStatusReducer, state);
  const update = (record: StatusRecord): DownloadAction => ({ type: 'UPDATE', record });

  it.each<[string, DownloadStatus, DownloadAction[], DownloadStatus]>([
    [
      'STOP while downloading shows "stopping", figures kept',
      running,
      [{ type: 'STOP' }],
      { ...running, stage: 'stopping' },
    ],
    [
      'STOP while preparing shows "stopping"',
      { ...initialDownloadStatus, stage: 'preparing' },
      [{ type: 'STOP' }],
      { ...initialDownloadStatus, stage: 'stopping' },
    ],
    [
      'the answer to the stop shows "stopped"',
      running,
      [{ type: 'STOP' }, { type: 'STOPPED' }],
      { ...running, stage: 'stopped' },
    ],
    [
      'records of the stopped run still on their way change nothing',
      running,
      [{ type: 'STOP' }, update(rec('downloading', 5000, 10_000, 50, 100)), update(rec('preparing', 0, 0, 5, 9))],
      { ...running, stage: 'stopping' },
    ],
    [
      'nor after "stopped"',
      running,
      [{ type: 'STOP' }, { type: 'STOPPED' }, update(rec('downloading', 5000, 10_000, 50, 100))],
      { ...running, stage: 'stopped' },
    ],
    [
      'the program\'s "stopped" record gives the counts it last showed',
      running,
      [{ type: 'STOP' }, update(rec('stopped', 1200, 10_000, 12, 100))],
      { ...running, stage: 'stopped', downloadedBytes: 1200, downloadedFiles: 12, bytesPerSecond: 0 },
    ],
    [
      'a run that finished before the stop was taken stays finished',
      running,
      [{ type: 'STOP' }, update(rec('finished', 10_000, 10_000, 100, 100)), { type: 'STOPPED' }],
      { ...running, stage: 'finished', downloadedBytes: 10_000, downloadedFiles: 100, bytesPerSecond: 0 },
    ],
    [
      'a "stopped" record reaching the setup screen is ignored',
      initialDownloadStatus,
      [update(rec('stopped', 1200, 10_000, 12, 100))],
      initialDownloadStatus,
    ],
    ['STOPPED without a stop asked changes nothing', running, [{ type: 'STOPPED' }], running],
    [
      'STOP on the stopped screen returns to the initial state',
      { ...running, stage: 'stopped' },
      [{ type: 'STOP' }],
      initialDownloadStatus,
    ],
  ])('%s', (_, before, actions, after) => {
    expect(reduce(before, ...actions)).toEqual(after);
  });
});

describe('progressFigures', () => {
  const status = (over: Partial<DownloadStatus>): DownloadStatus => ({ ...initialDownloadStatus, ...over });

  it.each<[string, Partial<DownloadStatus>, Partial<ReturnType<typeof progressFigures>>]>([
    [
      'preparing: moving bar, no figures, no speed',
      { stage: 'preparing' },
      { barValue: undefined, figures: undefined, speed: undefined, remaining: undefined },
    ],
    [
      'first downloading record: empty bar, no figures',
      { stage: 'downloading', totalBytes: 9876, bytesPerSecond: 0 },
      { barValue: 0, barMax: 9876, percent: 0, figures: undefined, speed: undefined },
    ],
    [
      '1,234 of 9,876 bytes',
      { stage: 'downloading', downloadedBytes: 1234, totalBytes: 9876 },
      { percent: 12, figures: '1.23 kB / 9.88 kB (12%)', barValue: 1234 },
    ],
    ['the percent is rounded down', { stage: 'downloading', downloadedBytes: 9875, totalBytes: 9876 }, { percent: 99 }],
    ['all bytes counted is 100%', { stage: 'downloading', downloadedBytes: 9876, totalBytes: 9876 }, { percent: 100 }],
    [
      'more than all is still 100%',
      { stage: 'downloading', downloadedBytes: 20_000, totalBytes: 9876 },
      { percent: 100 },
    ],
    ['no file count before the first record', { stage: 'preparing' }, { files: undefined }],
    [
      'files listed while preparing',
      { stage: 'preparing', downloadedFiles: 1234, totalFiles: 12_345 },
      { files: '1,234 of 12,345 files listed' },
    ],
    [
      'files done while downloading',
      { stage: 'downloading', downloadedFiles: 1234, totalFiles: 12_345 },
      { files: '1,234 of 12,345 files' },
    ],
    ['one file', { stage: 'downloading', downloadedFiles: 0, totalFiles: 1 }, { files: '0 of 1 file' }],
    [
      'speed and time remaining as the record gives them',
      { stage: 'downloading', downloadedBytes: 4e9, totalBytes: 12e9, bytesPerSecond: 1e8, secondsLeft: 80 },
      { speed: '100 MB', remaining: '1m 20s' },
    ],
    [
      // 324 of 2,000 files were on disk; the service gives 1.6 MB/s.
      'a resumed export shows the pace of the bytes received, not of the files found',
      {
        stage: 'downloading',
        downloadedBytes: 1.2e9,
        totalBytes: 2e9,
        downloadedFiles: 1200,
        totalFiles: 2000,
        bytesPerSecond: 1_620_000,
        secondsLeft: 493.8,
      },
      { speed: '1.62 MB', remaining: '8m 13s' },
    ],
    [
      'no pace yet: neither speed nor time',
      { stage: 'downloading', downloadedBytes: 5e8, totalBytes: 2e9, bytesPerSecond: 0 },
      { speed: undefined, remaining: undefined },
    ],
    [
      'under a second remaining reads "less than a second"',
      { stage: 'downloading', downloadedBytes: 1000, totalBytes: 1158, bytesPerSecond: 1000, secondsLeft: 0.158 },
      { remaining: 'less than a second' },
    ],
    [
      'nothing remaining',
      { stage: 'downloading', downloadedBytes: 5000, totalBytes: 5000, bytesPerSecond: 2500, secondsLeft: 0 },
      { remaining: 'less than a second', speed: '2.5 kB' },
    ],
    [
      'sizes in one format: three digits, whatever the locale',
      { stage: 'downloading', downloadedBytes: 1_200_000_000, totalBytes: 12e9 },
      { figures: '1.2 GB / 12 GB (10%)' },
    ],
  ])('%s', (_, over, expected) => {
    const figures = progressFigures(status(over), 'en-US');
    for (const [key, value] of Object.entries(expected)) {
      expect(figures[key as keyof typeof figures], key).toEqual(value);
    }
  });

  it('no figures while either byte count is zero', () => {
    expect(
      progressFigures(status({ stage: 'downloading', downloadedBytes: 5, totalBytes: 0 })).figures,
    ).toBeUndefined();
    expect(progressFigures(status({ stage: 'downloading', downloadedBytes: 0, totalBytes: 0 })).percent).toBeNaN();
  });
});
