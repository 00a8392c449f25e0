import { describe, expect, it } from 'vitest';
import { act, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { deferred, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { renderWithClient } from '../../test/render';
import { DownloadStatusProvider } from '../features/export/DownloadStatusProvider';
import { MainArea } from './MainArea';

async function setup(handlers: FakeBridge['handlers'] = {}) {
  const bridge = installFakeBridge({ GetBytesUsed: () => 0, GetMediaCount: () => 0, ...handlers });
  renderWithClient(
    <DownloadStatusProvider>
      <MainArea />
    </DownloadStatusProvider>,
  );
  await screen.findByText('Using 0 GB');
  return bridge;
}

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

  it('a cancelled chooser clears an earlier choice', async () => {
    const answers = ['/srv/photos', ''];
    await setup({ SelectDirectory: () => answers.shift() });
    await userEvent.click(screen.getByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Change' }));
    expect(await screen.findByText('Not Selected')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Select' })).toBeInTheDocument();
    expect(start()).toBeDisabled();
    expect(arrows()).toEqual(['true', 'false']);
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
    expect(bridge.calls.slice(-2)).toEqual([
      { name: 'StopDownload', args: [] },
      { name: 'StartDownload', args: ['/srv/photos'] },
    ]);
  });
});
