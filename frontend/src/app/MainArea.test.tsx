import { describe, expect, it } from 'vitest';
import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { deferred, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { renderWithClient } from '../../test/render';
import { lastRun } from '../../test/runs';
import type { Stage } from '../shell';
import { DownloadStatusProvider } from '../features/export/DownloadStatusProvider';
import { MainArea } from './MainArea';

async function setup(handlers: FakeBridge['handlers'] = {}) {
  const bridge = installFakeBridge({
    GetBytesUsed: () => 0,
    GetMediaCount: () => 0,
    GetLastRun: () => null,
    ...handlers,
  });
  renderWithClient(
    <DownloadStatusProvider>
      <MainArea />
    </DownloadStatusProvider>,
  );
  await screen.findByText('Using 0 GB');
  return bridge;
}

const record = (stage: Stage) => ({
  stage,
  error: '',
  downloadedFiles: 0,
  totalFiles: 0,
  downloadedBytes: 0,
  totalBytes: 0,
});

// The account screen asks for the last run whenever it appears; these are the calls that drive runs.
const runCalls = (bridge: FakeBridge) => bridge.calls.filter((c) => c.name.endsWith('Download'));
const start = () => screen.getByRole('button', { name: 'Start Download' });
const arrows = () => [...document.querySelectorAll('[data-active]')].map((a) => a.getAttribute('data-active'));

describe('the setup screen', () => {
  it('without a destination: "Not Selected", grey second arrow, start disabled', async () => {
    await setup();
    expect(screen.getByText('Not Selected')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Select' })).toBeEnabled();
    expect(start()).toBeDisabled();
    expect(arrows()).toEqual(['true', 'false']);
  });

  it('a chosen directory shows its path, "Change", a green arrow and an enabled start', async () => {
    await setup({ SelectDirectory: () => '/home/ada/Pictures/Pixmora' });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    expect(await screen.findByText('/home/ada/Pictures/Pixmora')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Change' })).toBeInTheDocument();
    expect(start()).toBeEnabled();
    expect(arrows()).toEqual(['true', 'true']);
  });

  it('the prune option sits with the destination, off until chosen, and is kept through the program', async () => {
    const bridge = await setup({ GetPrune: () => false });
    const option = await screen.findByRole('checkbox', { name: /removed at Pixmora/ });
    expect(option).not.toBeChecked();
    expect(bridge.calls.filter((c) => c.name === 'SetPrune')).toEqual([]);

    await userEvent.click(option);
    expect(option).toBeChecked();
    await userEvent.click(option);
    expect(option).not.toBeChecked();
    expect(bridge.calls.filter((c) => c.name === 'SetPrune')).toEqual([
      { name: 'SetPrune', args: [true] },
      { name: 'SetPrune', args: [false] },
    ]);
  });

  it('shows the prune option as the program kept it, and a choice it cannot keep is logged and undone', async () => {
    const bridge = await setup({
      GetPrune: () => true,
      SetPrune: () => Promise.reject('database is locked'),
    });
    const option = await screen.findByRole('checkbox', { name: /removed at Pixmora/ });
    await waitFor(() => expect(option).toBeChecked());
    await userEvent.click(option);
    await waitFor(() => expect(bridge.errorLogs()).toEqual(['prune option: "database is locked"']));
    await waitFor(() => expect(option).toBeChecked());
  });

  it('a cancelled chooser keeps the earlier choice', async () => {
    const answers = ['/srv/photos', ''];
    await setup({ SelectDirectory: () => answers.shift() });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Change' }));
    expect(screen.getByText('/srv/photos')).toBeInTheDocument();
    expect(screen.queryByText('Not Selected')).toBeNull();
    expect(start()).toBeEnabled();
    expect(arrows()).toEqual(['true', 'true']);
  });

  it('starts with the destination the program remembered, ready to start', async () => {
    await setup({ GetDestination: () => '/media/ada/Backup' });
    expect(await screen.findByText('/media/ada/Backup')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Change' })).toBeInTheDocument();
    expect(start()).toBeEnabled();
  });

  it('a choice made in this window stands over the remembered one', async () => {
    await setup({ GetDestination: () => '/media/ada/Backup', SelectDirectory: () => '/srv/photos' });
    await userEvent.click(await screen.findByRole('button', { name: 'Change' }));
    expect(await screen.findByText('/srv/photos')).toBeInTheDocument();
    expect(screen.queryByText('/media/ada/Backup')).toBeNull();
  });

  it('a rejected chooser is logged and changes nothing', async () => {
    const answers: (() => unknown)[] = [() => '/srv/photos', () => Promise.reject('no display')];
    const bridge = await setup({ SelectDirectory: () => answers.shift()?.() });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Change' }));
    await screen.findByText('/srv/photos');
    expect(bridge.errorLogs()).toEqual(['"no display"']);
    expect(start()).toBeEnabled();
  });

  it('"Start Download" shows "Preparing..." at once and starts an export into the destination', async () => {
    const started = deferred<void>();
    const bridge = await setup({ SelectDirectory: () => '/srv/photos', StartDownload: () => started.promise });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    expect(screen.getByText('Preparing...')).toBeInTheDocument();
    expect(bridge.calls.at(-1)).toEqual({ name: 'StartDownload', args: ['/srv/photos'] });
  });

  it('a rejected start is logged and the screen stays on "Preparing..."', async () => {
    const bridge = await setup({ SelectDirectory: () => '/srv/photos', StartDownload: () => Promise.reject('busy') });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    expect(screen.getByText('Preparing...')).toBeInTheDocument();
    expect(bridge.errorLogs()).toEqual(['failed to start download:"busy"']);
  });

  it('Retry after a failure stops the run, shows setup meanwhile, then starts again into the same folder', async () => {
    const stopped = deferred<void>();
    const bridge = await setup({ SelectDirectory: () => '/srv/photos', StopDownload: () => stopped.promise });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    act(() =>
      bridge.emit([
        { stage: 'failed', error: '', downloadedFiles: 0, totalFiles: 0, downloadedBytes: 0, totalBytes: 0 },
      ]),
    );
    await userEvent.click(await screen.findByRole('button', { name: 'Retry' }));

    expect(start()).toBeInTheDocument();
    expect(bridge.callNames().at(-1)).toBe('StopDownload');
    await act(async () => stopped.resolve());
    expect(screen.getByText('Preparing...')).toBeInTheDocument();
    expect(runCalls(bridge).slice(-2)).toEqual([
      { name: 'StopDownload', args: [] },
      { name: 'StartDownload', args: ['/srv/photos'] },
    ]);
  });
});

describe('the last export on the account screen', () => {
  it.each<[string, () => unknown, string | null]>([
    ['a finished run', () => lastRun(), 'Last export: 15 Dec 2026, 12,345 files, all verified'],
    [
      'a run with failures',
      () => lastRun({ exportedFiles: 95, failedFiles: 5, verifiedFiles: 12_340 }),
      'Last export: 15 Dec 2026, 12,340 of 12,345 files, 5 failed',
    ],
    ['no run yet', () => null, null],
  ])('%s', async (_, answer, line) => {
    await setup({ GetLastRun: answer });
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    if (line) expect(await screen.findByText(line)).toBeInTheDocument();
    else expect(screen.queryByTestId('last-run')).toBeNull();
  });

  it('a failed run reads in the error colour, a finished one does not', async () => {
    await setup({ GetLastRun: () => lastRun({ outcome: 'failed', exportedFiles: 10, presentFiles: 0 }) });
    expect(await screen.findByTestId('last-run')).toHaveClass('text-danger');
  });

  it('a summary that cannot be had shows no line and is logged once', async () => {
    const bridge = await setup({ GetLastRun: () => Promise.reject('database is locked') });
    await waitFor(() => expect(bridge.errorLogs()).toEqual(['last run: "database is locked"']));
    expect(bridge.count('GetLastRun')).toBe(4);
    expect(screen.queryByTestId('last-run')).toBeNull();
  });
});

describe('moving between screens', () => {
  it('"Stop" shows "Stopped" with its heading focused; "Back" returns to the account screen and the stopped run', async () => {
    const stopped = deferred<void>();
    let outcome: 'none' | 'running' | 'stopped' = 'none';
    const bridge = await setup({
      SelectDirectory: () => '/srv/photos',
      StartDownload: () => void (outcome = 'running'),
      StopDownload: () => stopped.promise.then(() => void (outcome = 'stopped')),
      GetLastRun: () => (outcome === 'none' ? null : lastRun({ outcome, exportedFiles: 1000, presentFiles: 0 })),
    });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    expect(screen.getByRole('heading', { name: 'Preparing...' })).toHaveFocus();

    act(() => bridge.emit([{ ...record('downloading'), downloadedFiles: 1000, totalFiles: 12_345 }]));
    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(screen.getByRole('heading', { name: 'Stopping...' })).toBeInTheDocument();
    act(() => bridge.emit([{ ...record('stopped'), downloadedFiles: 1000, totalFiles: 12_345 }]));
    expect(screen.getByRole('heading', { name: 'Stopped' })).toHaveFocus();
    expect(screen.getByText('1,000 of 12,345 files')).toBeInTheDocument();
    await act(async () => stopped.resolve());
    expect(screen.getByRole('heading', { name: 'Stopped' })).toBeInTheDocument();

    await userEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(start()).toHaveFocus();
    expect(
      await screen.findByText('Last export: 15 Dec 2026, stopped with 1,000 of 12,345 files on disk'),
    ).toBeVisible();
    expect(runCalls(bridge)).toEqual([
      { name: 'StartDownload', args: ['/srv/photos'] },
      { name: 'StopDownload', args: [] },
      { name: 'StopDownload', args: [] },
    ]);
    // Asked again once the program had stopped.
    expect(bridge.callNames().lastIndexOf('GetLastRun')).toBeGreaterThan(bridge.callNames().indexOf('StopDownload'));
  });

  it('a destination that is gone: "Change folder" opens the chooser and shows the new folder ready to start', async () => {
    const answers = ['/media/ada/Backup', '', '/srv/photos'];
    const bridge = await setup({ SelectDirectory: () => answers.shift() });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    act(() =>
      bridge.emit([
        { ...record('failed'), error: 'could not start the export: the destination /media/ada/Backup does not exist' },
      ]),
    );
    // A cancelled chooser leaves the error screen as it was.
    await userEvent.click(screen.getByRole('button', { name: 'Change folder' }));
    expect(screen.getByRole('heading', { name: 'Error' })).toBeInTheDocument();
    expect(bridge.count('StopDownload')).toBe(0);

    await userEvent.click(screen.getByRole('button', { name: 'Change folder' }));
    expect(await screen.findByText('/srv/photos')).toBeInTheDocument();
    expect(start()).toHaveFocus();
    expect(bridge.count('StopDownload')).toBe(1);
    await userEvent.click(start());
    expect(bridge.calls.at(-1)).toEqual({ name: 'StartDownload', args: ['/srv/photos'] });
  });

  it.each<[Stage, string]>([
    ['finished', 'Finished'],
    ['failed', 'Error'],
  ])('a %s record moves the focus to the heading "%s"', async (stage, heading) => {
    const bridge = await setup({ SelectDirectory: () => '/srv/photos', GetLastRun: () => lastRun() });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    act(() => bridge.emit([record(stage)]));
    expect(screen.getByRole('heading', { name: heading })).toHaveFocus();
  });

  it('the finished screen is used from the keyboard: Tab reaches "Open folder" and "Close", Enter acts', async () => {
    const bridge = await setup({ SelectDirectory: () => '/srv/photos', GetLastRun: () => lastRun() });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    act(() => bridge.emit([record('finished')]));
    await screen.findByRole('button', { name: 'Open folder' });
    await userEvent.tab();
    expect(screen.getByRole('button', { name: 'Open folder' })).toHaveFocus();
    await userEvent.keyboard('{Enter}');
    expect(bridge.count('OpenFolder')).toBe(1);
    await userEvent.tab();
    expect(screen.getByRole('button', { name: 'Close' })).toHaveFocus();
    await userEvent.keyboard(' ');
    expect(bridge.quit).toHaveBeenCalledTimes(1);
  });
});
