import { useCallback, useState } from 'react';
import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';

/**
 * The chosen export destination (absent until one is chosen) and `select`,
 * which opens the program's directory chooser. Whatever the chooser answers
 * becomes the choice: cancelling it answers the empty text and so clears it.
 */
export function useDestination(): { destination?: string; select: () => Promise<void> } {
  const [chosen, setChosen] = useState('');

  const select = useCallback(async () => {
    try {
      setChosen(await shell.selectDirectory());
    } catch (error) {
      shell.log('error', errorMessage(error));
    }
  }, []);

  return { destination: chosen === '' ? undefined : chosen, select };
}
