import { Arrow } from '../../components/Arrow';
import { Button } from '../../components/Button';
import { AccountCard } from './AccountCard';
import { DestinationCard } from './DestinationCard';

interface SetupScreenProps {
  destination?: string;
  onSelect: () => void;
  onStart: (destination: string) => void;
}

/** Before an export: the account, the destination, and the button that starts it. */
export function SetupScreen({ destination, onSelect, onStart }: SetupScreenProps) {
  return (
    <div className="flex flex-col">
      <AccountCard />
      <Arrow active />
      <DestinationCard destination={destination} onSelect={onSelect} />
      <Arrow active={destination !== undefined} />
      <div className="flex justify-center">
        {destination ? (
          <Button variant="primary" onClick={() => onStart(destination)}>
            Start Download
          </Button>
        ) : (
          <Button variant="outline" className="disabled:border-inactive disabled:bg-transparent" disabled>
            Start Download
          </Button>
        )}
      </div>
    </div>
  );
}
