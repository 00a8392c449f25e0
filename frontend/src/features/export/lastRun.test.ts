import { describe, expect, it } from 'vitest';
import type { LastRun } from '../../shell';
import { lastRun } from '../../../test/runs';
import { changesLine, lastRunLine, verificationLine } from './lastRun';

describe('lastRunLine', () => {
  it.each<[string, Partial<LastRun>, string]>([
    ['a finished run, all verified', {}, 'Last export: 15 Dec 2026, 12,345 files, all verified'],
    [
      'a finished run with files the service gave no MD5 for',
      { verifiedFiles: 12_300, unverifiableFiles: 45 },
      'Last export: 15 Dec 2026, 12,345 files, 12,300 verified, 45 could not be checked',
    ],
    [
      'a finished run that verified fewer than it has',
      { verifiedFiles: 12_000 },
      'Last export: 15 Dec 2026, 12,345 files, 12,000 verified',
    ],
    [
      'a finished run with failures',
      { exportedFiles: 95, failedFiles: 5, verifiedFiles: 12_340 },
      'Last export: 15 Dec 2026, 12,340 of 12,345 files, 5 failed',
    ],
    [
      'a finished run with files gone from the cloud',
      { exportedFiles: 97, failedFiles: 1, notFoundFiles: 2, verifiedFiles: 12_342 },
      'Last export: 15 Dec 2026, 12,342 of 12,345 files, 1 failed, 2 no longer at the service',
    ],
    [
      'a finished run of one file',
      { listedFiles: 1, exportedFiles: 1, presentFiles: 0, verifiedFiles: 1 },
      'Last export: 15 Dec 2026, 1 file, all verified',
    ],
    [
      'a finished run of an empty account',
      { listedFiles: 0, exportedFiles: 0, presentFiles: 0, verifiedFiles: 0 },
      'Last export: 15 Dec 2026, 0 files, all verified',
    ],
    [
      'a stopped run',
      { outcome: 'stopped', exportedFiles: 1000, presentFiles: 234, verifiedFiles: 1234 },
      'Last export: 15 Dec 2026, stopped with 1,234 of 12,345 files on disk',
    ],
    [
      'a run whose program was killed or crashed',
      { outcome: 'interrupted', exportedFiles: 199, presentFiles: 0, listedFiles: 240, verifiedFiles: 199 },
      'Last export: 15 Dec 2026, ended unexpectedly with 199 of 240 files on disk',
    ],
    [
      'a run whose program died while listing',
      { outcome: 'interrupted', listedFiles: 0, exportedFiles: 0, presentFiles: 0 },
      'Last export: 15 Dec 2026, ended unexpectedly',
    ],
    [
      'a failed run',
      { outcome: 'failed', error: 'disk full', exportedFiles: 10, presentFiles: 0 },
      'Last export: 15 Dec 2026, failed with 10 of 12,345 files on disk',
    ],
    [
      'a run that failed while listing',
      { outcome: 'failed', listedFiles: 0, exportedFiles: 0, presentFiles: 0 },
      'Last export: 15 Dec 2026, failed',
    ],
    ['a run still going', { outcome: 'running', endedAt: 0 }, 'Last export: 15 Dec 2026, not finished'],
  ])('%s', (_, over, line) => {
    expect(lastRunLine(lastRun(over), 'en-US')).toBe(line);
  });
});

describe('verificationLine', () => {
  it.each<[string, Partial<LastRun>, string]>([
    ['everything verified', {}, 'All 12,345 files verified'],
    ['one file', { exportedFiles: 1, presentFiles: 0, verifiedFiles: 1 }, 'All 1 file verified'],
    [
      'files without an MD5',
      { verifiedFiles: 12_300, unverifiableFiles: 45 },
      '12,300 of 12,345 files verified; 45 could not be checked: the service gave no MD5',
    ],
    ['fewer verified than on disk', { verifiedFiles: 12_000 }, '12,000 of 12,345 files verified'],
    ['nothing on disk', { exportedFiles: 0, presentFiles: 0, verifiedFiles: 0 }, 'No files to verify'],
  ])('%s', (_, over, line) => {
    expect(verificationLine(lastRun(over), 'en-US')).toBe(line);
  });
});

describe('changesLine', () => {
  const folder = '/home/ada/Pictures/Pixmora Removed ada@example.com/2026-12-16';
  it.each<[string, Partial<LastRun>, string | undefined]>([
    ['nothing moved or removed', { exportedFiles: 12 }, undefined],
    ['from an older program', { movedFiles: undefined, removedFiles: undefined }, undefined],
    ['moved only', { exportedFiles: 12, movedFiles: 3 }, '12 new, 3 moved'],
    [
      'moved and removed, kept where they were',
      { exportedFiles: 12, movedFiles: 3, removedFiles: 2, prunedFiles: 0 },
      '12 new, 3 moved, 2 removed at Pixmora',
    ],
    [
      'removed and moved aside',
      { exportedFiles: 0, removedFiles: 2, prunedFiles: 2, prunedInto: folder },
      `0 new, 2 removed at Pixmora, kept in ${folder}`,
    ],
    [
      'some moved aside',
      { exportedFiles: 1, removedFiles: 3, prunedFiles: 2, prunedInto: folder },
      `1 new, 3 removed at Pixmora, 2 kept in ${folder}`,
    ],
    [
      'held back',
      { exportedFiles: 1_000, removedFiles: 1_500, pruneHeldBack: 'more than the limit of 100 files a run may move' },
      '1,000 new, 1,500 removed at Pixmora, not moved: more than the limit of 100 files a run may move',
    ],
  ])('%s', (_, over, line) => {
    expect(changesLine(lastRun(over), 'en-US')).toBe(line);
  });
});
