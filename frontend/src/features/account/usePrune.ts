import { useCallback } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';

export const pruneKeys = { all: ['prune'] as const };

/**
 * Whether exports move the files of media removed at Pixmora into the
 * Removed folder, and `setPrune`, which changes it. Off until chosen; the
 * program keeps the choice across starts, beside the destination. A choice
 * the program could not keep is logged and the stored one shown again.
 */
export function usePrune(): { prune: boolean; setPrune: (prune: boolean) => void } {
  const queryClient = useQueryClient();
  const stored = useQuery({
    queryKey: pruneKeys.all,
    queryFn: shell.getPrune,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const setPrune = useCallback(
    (prune: boolean) => {
      queryClient.setQueryData(pruneKeys.all, prune);
      shell.setPrune(prune).catch((error: unknown) => {
        shell.log('error', `prune option: ${errorMessage(error)}`);
        void queryClient.invalidateQueries({ queryKey: pruneKeys.all });
      });
    },
    [queryClient],
  );
  return { prune: stored.data ?? false, setPrune };
}
