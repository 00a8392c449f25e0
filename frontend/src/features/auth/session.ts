import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import * as shell from '../../shell';

export const sessionKeys = { all: ['session'] as const };

// Everything else in the cache was learnt for the account that is signed in.
const isAccountData = (queryKey: readonly unknown[]): boolean => queryKey[0] !== sessionKeys.all[0];

function forgetAccount(queryClient: QueryClient): void {
  queryClient.removeQueries({ predicate: (query) => isAccountData(query.queryKey) });
}

/**
 * Whether credentials are stored, asked once per page load: only signing in
 * and out change the answer afterwards, never a focus or a timer. A rejected
 * question is not asked again; the page then offers the sign-in.
 */
export function useSession() {
  return useQuery({
    queryKey: sessionKeys.all,
    queryFn: shell.isLoggedIn,
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
    refetchOnMount: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
}

/**
 * Signs in through the browser. There is no time limit: the sign-in ends
 * when the browser flow does. A rejection is logged as it came.
 */
export function useLoginMutation() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: shell.login,
    onSuccess: async () => {
      queryClient.setQueryData(sessionKeys.all, true);
      await queryClient.invalidateQueries({ predicate: (query) => isAccountData(query.queryKey) });
    },
    onError: (error) => shell.log('error', String(error)),
  });
}

/**
 * Signs out. The page shows the sign-in at once and forgets what it learnt
 * of the account before the program is even asked; a rejected sign-out is
 * logged and leaves the page signed out (the next start asks again).
 */
export function useLogoutMutation() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: shell.logout,
    onMutate: () => {
      queryClient.setQueryData(sessionKeys.all, false);
      forgetAccount(queryClient);
    },
    onError: (error) => shell.log('error', String(error)),
  });
}
