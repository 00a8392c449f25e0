import type { RunFailure } from '../../shell';
import { formatCount, formatFiles } from '../../lib/locale';

/**
 * The files a run could not export, each with the program's reason. The list
 * scrolls inside a fixed height, and can be focused so that it also scrolls
 * from the keyboard. The program lists only the first failures of a run that
 * had very many; `total` is how many there were.
 */
export function FailureList({ failures, total }: { failures: RunFailure[]; total: number }) {
  const title = `${formatFiles(Math.max(total, failures.length))} not downloaded`;
  return (
    <div>
      <h3 className="mb-2 text-sm font-semibold">{title}</h3>
      {failures.length < total && (
        <p className="mb-2 text-xs text-muted">
          {failures.length === 1
            ? 'Only the first is listed.'
            : `The first ${formatCount(failures.length)} are listed.`}
        </p>
      )}
      <div
        className="max-h-36 overflow-y-auto rounded-lg border border-failed-line bg-failed/30 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ink"
        tabIndex={0}
        role="region"
        aria-label={title}
      >
        <ul className="divide-y divide-failed-line">
          {failures.map((failure) => (
            <li key={failure.id} className="px-3 py-2">
              <p className="font-mono text-xs wrap-anywhere">{failure.path}</p>
              <p className="text-xs wrap-anywhere text-danger">{failure.reason}</p>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
