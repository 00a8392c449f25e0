import { useCallback, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';

export const destinationKeys = { all: ['destination'] as const };

/**
 * The export destination (absent until one is chosen) and `select`, which
 * opens the program's directory chooser. The program keeps the choice across
 * starts, so the page begins with the one made last. A cancelled chooser
 * keeps the choice there was; `select` tells whether a folder was chosen.
 */
export function useDestination(): { destination?: string; select: () => Promise<boolean> } {
  const stored = useQuery({
    queryKey: destinationKeys.all,
    queryFn: shell.getDestination,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const [chosen, setChosen] = useState('');

  const select = useCallback(async () => {
    try {
      const answer = await shell.selectDirectory();
      if (answer === '') return false;
      setChosen(answer);
      return true;
    } catch (error) {
      shell.log('error', errorMessage(error));
      return false;
    }
  }, []);

  const destination = chosen || stored.data || undefined;
  return { destination, select };
}
