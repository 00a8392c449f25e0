import { useSuspenseQuery } from '@tanstack/react-query';
import { getBytesUsed, getMediaCount } from '../../shell';

export interface Usage {
  bytesUsed: number;
  totalFiles: number;
}

export const usageKeys = { all: ['usage'] as const };

/** Both figures are asked at once; the attempt fails when either call is rejected. */
export async function fetchUsage(): Promise<Usage> {
  const [bytesUsed, totalFiles] = await Promise.all([getBytesUsed(), getMediaCount()]);
  return { bytesUsed, totalFiles };
}

/**
 * The account's usage, cached under "usage". Suspends until answered; throws
 * at the first failure, so that its cause shows at once: the card's Retry
 * asks again, and waiting in between would only keep the user looking at
 * placeholders.
 */
export function useUsage() {
  return useSuspenseQuery({ queryKey: usageKeys.all, queryFn: fetchUsage, retry: false });
}
