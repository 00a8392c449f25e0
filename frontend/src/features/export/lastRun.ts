import { useQuery, type Query } from '@tanstack/react-query';
import * as shell from '../../shell';
import type { LastRun } from '../../shell';
import { formatBytes } from '../../lib/formatBytes';
import { formatDay } from '../../lib/formatDate';
import { formatCount, formatFiles } from '../../lib/locale';

export const lastRunKeys = { all: ['lastRun'] as const };

// A summary that still reads "running" is asked for again until the run has
// ended: the program may write the end a moment after the page learnt of it,
// or another process (the terminal exporter) may be running on the same store.
const RUNNING_POLL_MS = 2000;

function pollWhileRunning(query: Query<LastRun | null, unknown, LastRun | null, readonly unknown[]>) {
  return query.state.data?.outcome === 'running' ? RUNNING_POLL_MS : false;
}

/** The last export run on this store (null when none has run), cached under "lastRun". */
export function useLastRun() {
  return useQuery({ queryKey: lastRunKeys.all, queryFn: shell.getLastRun, refetchInterval: pollWhileRunning });
}

/** Files the run left on disk: downloaded by it or already there. */
export const filesOnDisk = (run: LastRun): number => run.exportedFiles + run.presentFiles;

/** Every file on disk was checked against the service's MD5 sum. */
export const allVerified = (run: LastRun): boolean =>
  run.unverifiableFiles === 0 && run.verifiedFiles >= filesOnDisk(run);

/**
 * What the check against the service's MD5 sums found: "All 12,345 files
 * verified", or how many were verified and how many could not be checked.
 */
export function verificationLine(run: LastRun, locale?: string): string {
  const onDisk = filesOnDisk(run);
  if (onDisk === 0) return 'No files to verify';
  if (allVerified(run)) return `All ${formatFiles(run.verifiedFiles, locale)} verified`;
  const verified = `${formatCount(run.verifiedFiles, locale)} of ${formatFiles(onDisk, locale)} verified`;
  if (run.unverifiableFiles === 0) return verified;
  return `${verified}; ${formatCount(run.unverifiableFiles, locale)} could not be checked: the service gave no MD5`;
}

/**
 * The headline of a finished run: what it downloaded itself, as its
 * "Downloaded now" line says, never the files it found on disk.
 */
export function finishedHeadline(run: LastRun, locale?: string): string {
  return `Downloaded ${formatBytes(run.exportedBytes)} in ${formatFiles(run.exportedFiles, locale)}`;
}

/**
 * How a finished run brought the folder in step with the account, when it
 * moved files or found media removed at Pixmora (nothing otherwise): "12 new,
 * 3 moved, 2 removed at Pixmora", with ", kept in FOLDER" once the removed
 * ones were moved aside, or why they were not moved although asked to.
 */
export function changesLine(run: LastRun, locale?: string): string | undefined {
  const moved = run.movedFiles ?? 0;
  const removed = run.removedFiles ?? 0;
  if (moved === 0 && removed === 0) return undefined;
  const parts = [`${formatCount(run.exportedFiles, locale)} new`];
  if (moved > 0) parts.push(`${formatCount(moved, locale)} moved`);
  if (removed > 0) parts.push(`${formatCount(removed, locale)} removed at Pixmora`);
  const line = parts.join(', ');
  if (removed === 0) return line;
  const pruned = run.prunedFiles ?? 0;
  if (pruned > 0) {
    const some = pruned < removed ? `${formatCount(pruned, locale)} ` : '';
    return `${line}, ${some}kept in ${run.prunedInto ?? ''}`;
  }
  if (run.pruneHeldBack) return `${line}, not moved: ${run.pruneHeldBack}`;
  return line;
}

/** The account screen's one line about the last run. */
export function lastRunLine(run: LastRun, locale?: string): string {
  const head = `Last export: ${formatDay(run.startedAt)}`;
  const onDisk = filesOnDisk(run);
  const ofListed = `${formatCount(onDisk, locale)} of ${formatFiles(run.listedFiles, locale)}`;
  switch (run.outcome) {
    case 'running':
      return `${head}, not finished`;
    case 'stopped':
      return `${head}, stopped with ${ofListed} on disk`;
    case 'interrupted':
      // The program was killed or crashed: the counts are those of its last update.
      return run.listedFiles === 0
        ? `${head}, ended unexpectedly`
        : `${head}, ended unexpectedly with ${ofListed} on disk`;
    case 'failed':
      return run.listedFiles === 0 ? `${head}, failed` : `${head}, failed with ${ofListed} on disk`;
    case 'finished': {
      const missing: string[] = [];
      if (run.failedFiles > 0) missing.push(`${formatCount(run.failedFiles, locale)} failed`);
      if (run.notFoundFiles > 0) {
        missing.push(`${formatCount(run.notFoundFiles, locale)} no longer at the service`);
      }
      if (missing.length > 0) return `${head}, ${ofListed}, ${missing.join(', ')}`;
      if (allVerified(run)) return `${head}, ${formatFiles(onDisk, locale)}, all verified`;
      const verified = `${head}, ${formatFiles(onDisk, locale)}, ${formatCount(run.verifiedFiles, locale)} verified`;
      if (run.unverifiableFiles === 0) return verified;
      return `${verified}, ${formatCount(run.unverifiableFiles, locale)} could not be checked`;
    }
  }
}
