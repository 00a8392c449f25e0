import { useId } from 'react';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import * as shell from '../../shell';
import { failureText } from '../../lib/failureText';

export const scheduleKeys = { of: (destination: string) => ['schedule', destination] as const };

const isChoice = (value: string): value is shell.ScheduleChoice =>
  (shell.SCHEDULE_CHOICES as readonly string[]).includes(value);

/**
 * Whether the export into `destination` also runs by itself, daily or
 * weekly, through the program's scheduled exports (a systemd user timer). A
 * schedule made from the terminal at another interval shows as it is until
 * a choice here replaces it. The program's refusal (no systemd user instance,
 * with the crontab line to use instead) shows under the choice.
 */
export function ScheduleChoice({ destination }: { destination: string }) {
  const id = useId();
  const client = useQueryClient();
  const current = useQuery({
    queryKey: scheduleKeys.of(destination),
    queryFn: () => shell.getSchedule(destination),
    retry: false,
    refetchOnWindowFocus: false,
  });
  const change = useMutation({
    mutationFn: (choice: shell.ScheduleChoice) => shell.setSchedule(destination, choice),
    onSuccess: (_, choice) => client.setQueryData(scheduleKeys.of(destination), choice),
    onError: (error) => shell.log('error', `schedule: ${failureText(error).details}`),
  });
  const value = current.data ?? 'off';
  const failure = change.error ?? current.error;

  return (
    <div className="mt-2">
      <label htmlFor={id} className="mr-2 text-sm">
        Export automatically:
      </label>
      <select
        id={id}
        className="select select-sm w-auto"
        value={value}
        disabled={current.isPending || change.isPending}
        onChange={(event) => {
          const choice = event.target.value;
          if (isChoice(choice)) change.mutate(choice);
        }}
      >
        {!isChoice(value) && (
          <option value={value} disabled>
            {value}
          </option>
        )}
        {shell.SCHEDULE_CHOICES.map((choice) => (
          <option key={choice} value={choice}>
            {choice}
          </option>
        ))}
      </select>
      {failure !== null && (
        <p role="alert" className="mt-1 text-xs wrap-anywhere text-error">
          {change.error ? 'Could not change the schedule: ' : 'Could not read the schedule: '}
          {failureText(failure).details}
        </p>
      )}
    </div>
  );
}
