import type { ReactNode } from 'react';
import { Arrow } from '../../components/Arrow';
import { Button } from '../../components/Button';
import { AccountCard } from './AccountCard';
import { DestinationCard } from './DestinationCard';

interface SetupScreenProps {
  destination?: string;
  onSelect: () => void;
  onStart: (destination: string) => void;
  /** The option to move files of media removed at Pixmora aside, shown with the destination. */
  prune?: boolean;
  onPruneChange?: (prune: boolean) => void;
  /** Shown under the start button: what the last export did. */
  lastRun?: ReactNode;
}

/** Before an export: the account, the destination, and the button that starts it. */
export function SetupScreen({ destination, onSelect, onStart, prune, onPruneChange, lastRun }: SetupScreenProps) {
  return (
    <div className="flex flex-col">
      <AccountCard />
      <Arrow active />
      <DestinationCard destination={destination} onSelect={onSelect} prune={prune} onPruneChange={onPruneChange} />
      <Arrow active={destination !== undefined} />
      <div className="flex justify-center">
        {destination ? (
          <Button variant="primary" onClick={() => onStart(destination)} data-screen-focus>
            Start Download
          </Button>
        ) : (
          <Button variant="outline" className="disabled:border-inactive disabled:bg-transparent" disabled>
            Start Download
          </Button>
        )}
      </div>
      {lastRun && <div className="mt-4">{lastRun}</div>}
    </div>
  );
}
