import { Button } from '../../components/Button';

/** Shown in place of the usage when it could not be fetched; "Retry" asks again. */
export function UsageErrorRow({ onRetry }: { onRetry: () => void }) {
  return (
    <div className="flex items-center gap-2 text-danger" role="alert">
      <div className="min-w-0 flex-1">
        <p className="font-bold">Error</p>
        <p className="text-xs">Failed while trying to fetch account status.</p>
      </div>
      <Button variant="ghost" size="sm" className="text-danger" onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}
