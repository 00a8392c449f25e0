import { Button } from '../../components/Button';
import { InfoCard } from '../../components/InfoCard';
import { FolderIcon } from '../../components/icons/FolderIcon';
import { ScheduleChoice } from './ScheduleChoice';

interface DestinationCardProps {
  destination?: string;
  onSelect: () => void;
  /** Whether files of media removed at Pixmora are moved aside; the option shows only with `onPruneChange`. */
  prune?: boolean;
  onPruneChange?: (prune: boolean) => void;
}

/**
 * Where the export will be written, the button that opens the directory
 * chooser, once there is a destination whether it is exported by itself, and
 * the option to move files of media removed at Pixmora aside.
 */
export function DestinationCard({ destination, onSelect, prune = false, onPruneChange }: DestinationCardProps) {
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
      {onPruneChange && (
        <label className="mt-3 flex cursor-pointer items-start gap-2 text-sm">
          <input
            type="checkbox"
            className="checkbox checkbox-sm mt-0.5"
            checked={prune}
            onChange={(event) => onPruneChange(event.target.checked)}
          />
          <span>
            Move files of photos and videos removed at Pixmora into a “Pixmora Removed” folder beside the export
            (nothing is deleted)
          </span>
        </label>
      )}
    </InfoCard>
  );
}
