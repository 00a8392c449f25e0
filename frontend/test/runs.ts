import type { LastRun } from '../src/shell';

/** 15 Dec 2026, 12:00 UTC. */
export const RUN_START = Date.UTC(2026, 11, 15, 12, 0, 0);

/**
 * A finished run of 12,345 files, 100 of them downloaded and all verified,
 * which took 2 minutes and 3 seconds; `over` changes any member.
 */
export function lastRun(over: Partial<LastRun> = {}): LastRun {
  return {
    startedAt: RUN_START,
    endedAt: RUN_START + 123_000,
    outcome: 'finished',
    error: '',
    destination: '/home/ada/Pictures',
    rootFolder: '/home/ada/Pictures/Pixmora Download ada@example.com',
    listedFiles: 12_345,
    listedBytes: 987_654_321,
    exportedFiles: 100,
    exportedBytes: 1_234_567,
    presentFiles: 12_245,
    presentBytes: 986_419_754,
    failedFiles: 0,
    notFoundFiles: 0,
    verifiedFiles: 12_345,
    unverifiableFiles: 0,
    failures: [],
    ...over,
  };
}
