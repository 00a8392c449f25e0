import { formatBytes } from '../../lib/formatBytes';
import { formatFiles } from '../../lib/locale';
import { useUsage } from './useUsage';

/** "Using 1.23 GB" above "12,345 files". */
export function UsageSummary() {
  const { data } = useUsage();
  return (
    <>
      <p className="text-2xl font-semibold">Using {data.bytesUsed !== 0 ? formatBytes(data.bytesUsed) : '0 GB'}</p>
      <p className="text-sm text-muted">{formatFiles(data.totalFiles)}</p>
    </>
  );
}
