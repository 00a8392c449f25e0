import { formatBytes } from '../../lib/formatBytes';
import { formatCount } from '../../lib/locale';
import { useUsage } from './useUsage';

/** "Using 1.23 GB" above "12,345 files". */
export function UsageSummary() {
  const { data } = useUsage();
  return (
    <>
      <p className="text-2xl font-semibold">Using {data.bytesUsed !== 0 ? formatBytes(data.bytesUsed) : '0 GB'}</p>
      <p className="text-sm text-muted">{data.totalFiles !== 0 ? formatCount(data.totalFiles) : '0'} files</p>
    </>
  );
}
