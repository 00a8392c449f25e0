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
): StatusRecord => ({ stage, error, downloadedFiles, totalFiles, downloadedBytes, totalBytes });

const T = 1_700_000_000_000;

describe('downloadStatusReducer', () => {
  it('START sets "preparing" and keeps everything else', () => {
    const before: DownloadStatus = { ...initialDownloadStatus, downloadedBytes: 5, error: 'old', startTime: T, bps: 9 };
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
      startTime: T,
      bps: 7,
    };
    const after = downloadStatusReducer(before, { type: 'STOP' });
    expect(after).toEqual({ downloadedFiles: 0, totalFiles: 0, downloadedBytes: 0, totalBytes: 0 });
    expect(Object.keys(after)).not.toContain('stage');
    expect(Object.keys(after)).not.toContain('startTime');
  });

  it.each<[string, DownloadStatus, StatusRecord, number, Partial<DownloadStatus>]>([
    [
      'a listing record sets no start time and no speed',
      { ...initialDownloadStatus, stage: 'preparing' },
      rec('preparing', 0, 0, 17, 100),
      T,
      { stage: 'preparing', downloadedFiles: 17, totalFiles: 100, startTime: undefined, bps: 0 },
    ],
    [
      'the first downloading record starts the clock at 0 B/s',
      { ...initialDownloadStatus, stage: 'preparing' },
      rec('downloading', 0, 9876, 0, 3),
      T,
      { stage: 'downloading', totalBytes: 9876, startTime: T, bps: 0 },
    ],
    [
      'later records give the average since the start',
      { ...initialDownloadStatus, stage: 'downloading', startTime: T, bps: 0 },
      rec('downloading', 5_000_000, 9_000_000, 1, 3),
      T + 2500,
      { downloadedBytes: 5_000_000, startTime: T, bps: 2_000_000 },
    ],
    [
      'a record in the same millisecond as the start gives 0',
      { ...initialDownloadStatus, stage: 'downloading', startTime: T },
      rec('downloading', 1000, 2000),
      T,
      { startTime: T, bps: 0 },
    ],
    [
      'a failed record brings its message and zero counters, the start is kept',
      { ...initialDownloadStatus, stage: 'downloading', downloadedBytes: 10, startTime: T, bps: 5 },
      rec('failed', 0, 0, 0, 0, 'failed to download: x'),
      T + 1000,
      { stage: 'failed', error: 'failed to download: x', downloadedBytes: 0, startTime: T, bps: 0 },
    ],
    [
      'a finished record before any download still starts no clock',
      { ...initialDownloadStatus, stage: 'preparing' },
      rec('finished', 0, 0),
      T,
      { stage: 'finished', startTime: undefined, bps: 0 },
    ],
    [
      'a record of another stage clears an earlier error',
      { ...initialDownloadStatus, stage: 'failed', error: 'old' },
      rec('preparing'),
      T,
      { stage: 'preparing', error: '' },
    ],
  ])('UPDATE: %s', (_, before, record, now, expected) => {
    const after = downloadStatusReducer(before, { type: 'UPDATE', record, now });
    expect(after).toMatchObject(expected);
    if ('startTime' in expected && expected.startTime === undefined) expect(after.startTime).toBeUndefined();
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
    startTime: T,
    bps: 50,
  };
  const reduce = (state: DownloadStatus, ...actions: DownloadAction[]) => actions.reduce(downloadStatusReducer, state);
  const update = (record: StatusRecord): DownloadAction => ({ type: 'UPDATE', record, now: T + 20_000 });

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
      'the program\'s "stopped" record gives the counts it last showed, speed kept',
      running,
      [{ type: 'STOP' }, update(rec('stopped', 1200, 10_000, 12, 100))],
      { ...running, stage: 'stopped', downloadedBytes: 1200, downloadedFiles: 12 },
    ],
    [
      'a run that finished before the stop was taken stays finished',
      running,
      [{ type: 'STOP' }, update(rec('finished', 10_000, 10_000, 100, 100)), { type: 'STOPPED' }],
      { ...running, stage: 'finished', downloadedBytes: 10_000, downloadedFiles: 100, bps: 500 },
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
      { stage: 'downloading', totalBytes: 9876, bps: 0 },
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
      'speed and time remaining',
      { stage: 'downloading', downloadedBytes: 4e9, totalBytes: 12e9, bps: 1e8 },
      { speed: '100 MB', remaining: '1m 20s' },
    ],
    [
      'under a second remaining shows whole milliseconds',
      { stage: 'downloading', downloadedBytes: 1000, totalBytes: 1523.4, bps: 1000 },
      { remaining: '523ms' },
    ],
    [
      'nothing remaining',
      { stage: 'downloading', downloadedBytes: 5000, totalBytes: 5000, bps: 2500 },
      { remaining: '0ms', speed: '2.5 kB' },
    ],
    [
      'more bytes done than the total reads as nothing remaining',
      { stage: 'downloading', downloadedBytes: 6000, totalBytes: 5000, bps: 1000 },
      { remaining: '0ms' },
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
