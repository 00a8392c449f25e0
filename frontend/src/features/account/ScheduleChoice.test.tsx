import { describe, expect, it } from 'vitest';
import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { installFakeBridge } from '../../../test/fakeBridge';
import { renderWithClient } from '../../../test/render';
import { DestinationCard } from './DestinationCard';

const DEST = '/home/ada/Photos';

describe('ScheduleChoice', () => {
  it('shows the schedule of the destination and changes it through the program', async () => {
    let schedule = 'off';
    const bridge = installFakeBridge({
      GetSchedule: () => schedule,
      SetSchedule: (args) => {
        schedule = args[1] as string;
      },
    });
    renderWithClient(<DestinationCard destination={DEST} onSelect={() => undefined} />);
    const choice = screen.getByRole('combobox', { name: 'Export automatically:' });
    await waitFor(() => expect(choice).toBeEnabled());
    expect(choice).toHaveValue('off');
    expect(bridge.calls).toEqual([{ name: 'GetSchedule', args: [DEST] }]);

    await userEvent.selectOptions(choice, 'weekly');
    await waitFor(() => expect(choice).toBeEnabled());
    expect(choice).toHaveValue('weekly');
    expect(bridge.calls.at(-1)).toEqual({ name: 'SetSchedule', args: [DEST, 'weekly'] });

    await userEvent.selectOptions(choice, 'off');
    await waitFor(() => expect(choice).toBeEnabled());
    expect(choice).toHaveValue('off');
    expect(bridge.calls.at(-1)).toEqual({ name: 'SetSchedule', args: [DEST, 'off'] });
    expect(bridge.count('GetSchedule')).toBe(1);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('keeps the choice there was and says why when the program refuses, crontab line and all', async () => {
    const refusal =
      'no systemd user instance runs here (XDG_RUNTIME_DIR is not set). Add this line with "crontab -e" instead: ' +
      '0 0 * * * /usr/bin/pixmora-export export --scheduled /home/ada/Photos';
    const bridge = installFakeBridge({
      GetSchedule: () => 'off',
      SetSchedule: () => Promise.reject(refusal),
    });
    renderWithClient(<DestinationCard destination={DEST} onSelect={() => undefined} />);
    const choice = screen.getByRole('combobox', { name: 'Export automatically:' });
    await waitFor(() => expect(choice).toBeEnabled());
    await userEvent.selectOptions(choice, 'daily');
    expect(await screen.findByRole('alert')).toHaveTextContent(`Could not change the schedule: ${refusal}`);
    expect(choice).toHaveValue('off');
    expect(bridge.errorLogs()).toEqual([`schedule: ${refusal}`]);
  });

  it('shows a schedule made from the terminal at another interval as it is', async () => {
    installFakeBridge({ GetSchedule: () => 'every 6 hours' });
    renderWithClient(<DestinationCard destination={DEST} onSelect={() => undefined} />);
    const choice = screen.getByRole('combobox', { name: 'Export automatically:' });
    await waitFor(() => expect(choice).toHaveValue('every 6 hours'));
    expect(screen.getByRole('option', { name: 'every 6 hours' })).toBeDisabled();
  });

  it('is not offered before there is a destination', () => {
    const bridge = installFakeBridge();
    renderWithClient(<DestinationCard onSelect={() => undefined} />);
    expect(screen.queryByRole('combobox')).not.toBeInTheDocument();
    expect(bridge.calls).toEqual([]);
  });
});
