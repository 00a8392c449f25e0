import type { RunFailure } from '../../shell';
import { formatFiles } from '../../lib/locale';

/**
 * The files a run could not export, each with the program's reason. The list
 * scrolls inside a fixed height, and can be focused so that it also scrolls
 * from the keyboard.
 */
export function FailureList({ failures }: { failures: RunFailure[] }) {
  const title = `${formatFiles(failures.length)} not downloaded`;
  return (
    <div>
      <h3 className="mb-2 text-sm font-semibold">{title}</h3>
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
