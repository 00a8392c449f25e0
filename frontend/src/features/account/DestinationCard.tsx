import { Button } from '../../components/Button';
import { InfoCard } from '../../components/InfoCard';
import { FolderIcon } from '../../components/icons/FolderIcon';
import { ScheduleChoice } from './ScheduleChoice';

interface DestinationCardProps {
  destination?: string;
  onSelect: () => void;
}

/**
 * Where the export will be written, the button that opens the directory
 * chooser, and, once there is a destination, whether it is exported by itself.
 */
export function DestinationCard({ destination, onSelect }: DestinationCardProps) {
  return (
    <InfoCard
      graphic={<FolderIcon className="size-12" />}
      title="Download destination"
      action={
        <Button variant="primary" size="sm" onClick={onSelect}>
          {destination ? 'Change' : 'Select'}
        </Button>
      }
    >
      {destination ? (
        <>
          <p className="font-mono text-sm wrap-anywhere">{destination}</p>
          <ScheduleChoice destination={destination} />
        </>
      ) : (
        <p className="font-mono text-sm text-placeholder">Not Selected</p>
      )}
    </InfoCard>
  );
}
