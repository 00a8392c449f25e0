import { ArrowDownIcon } from './icons/ArrowDownIcon';

/** The downward arrow between the steps of the setup screen; green when its step is reachable. */
export function Arrow({ active }: { active: boolean }) {
  return (
    <div className="flex justify-center p-4" data-active={active}>
      <ArrowDownIcon className={`size-6 ${active ? 'text-primary' : 'text-inactive'}`} />
    </div>
  );
}
