import { useQuery } from '@tanstack/react-query';
import { getUserEmail } from '../../shell';

export const userKeys = { all: ['user'] as const };

/** The signed-in user's e-mail address, cached under "user". */
export function useUserEmail() {
  return useQuery({ queryKey: userKeys.all, queryFn: getUserEmail });
}
