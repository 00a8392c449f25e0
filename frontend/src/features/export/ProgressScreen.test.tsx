import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { installFakeBridge, type FakeBridge } from '../../../test/fakeBridge';
import type { StatusRecord } from '../../shell';
import { DownloadStatusProvider } from './DownloadStatusProvider';
import { ProgressScreen } from './ProgressScreen';
import { useDownloadStatus } from './downloadStatusContext';

const rec = (
  stage: string,
  downloadedBytes: number,
  totalBytes: number,
  downloadedFiles = 0,
  totalFiles = 0,
  error = '',
): StatusRecord => ({
  stage,
  error,
  downloadedFiles,
  totalFiles,
  downloadedBytes,
  totalBytes,
});

/** Starts an export from a button, as the setup screen would. */
function Starter({ destination }: { destination: string }) {
  const { status, startDownload } = useDownloadStatus();
  if (status.stage !== undefined) return <ProgressScreen destination={destination} />;
  return <button onClick={() => void startDownload(destination)}>go</button>;
}

async function started(destination = '/srv/photos'): Promise<FakeBridge> {
  const bridge = installFakeBridge();
  render(
    <DownloadStatusProvider>
      <Starter destination={destination} />
    </DownloadStatusProvider>,
  );
  await userEvent.click(screen.getByRole('button', { name: 'go' }));
  return bridge;
}

const emit = (bridge: FakeBridge, ...records: StatusRecord[]) => act(() => bridge.emit(records));
const bar = () => screen.getByRole('progressbar');
const NBSP = '\u00a0';

afterEach(() => vi.useRealTimers());

describe('ProgressScreen while running', () => {
  it('starts on "Preparing..." with a moving bar and no figures', async () => {
    const bridge = await started();
    expect(screen.getByText('Preparing...')).toBeInTheDocument();
    expect(bar()).not.toHaveAttribute('value');
    emit(bridge, rec('preparing', 0, 0, 500, 1000));
    expect(screen.getByText('Preparing...')).toBeInTheDocument();
    expect(bar()).not.toHaveAttribute('value');
    expect(screen.queryByText(/%\)$/)).toBeNull();
  });

  it('the first downloading record: label, empty bar, no figures, no speed', async () => {
    const bridge = await started();
    emit(bridge, rec('downloading', 0, 9876, 0, 3));
    expect(screen.getByText('Downloading')).toBeInTheDocument();
    expect(bar()).toHaveAttribute('value', '0');
    expect(bar()).toHaveAttribute('max', '9876');
    expect(screen.queryByText(/%\)$/)).toBeNull();
    // Both halves of the speed row hold a non-breaking space, so the row keeps its height.
    expect(screen.getByTestId('rate-row').textContent).toBe(`${NBSP}${NBSP}`);
  });

  it('shows 1,234 of 9,876 bytes as 1.23 kB / 9.88 kB (12%)', async () => {
    const bridge = await started();
    emit(bridge, rec('downloading', 0, 9876), rec('downloading', 1234, 9876));
    expect(screen.getByText('1.23 kB / 9.88 kB (12%)')).toBeInTheDocument();
    expect(bar()).toHaveAttribute('value', '1234');
  });

  it('shows the average speed since the first download record and the time remaining', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const bridge = await started();
    const t0 = Date.now();
    emit(bridge, rec('downloading', 0, 1523.4));
    vi.setSystemTime(t0 + 1000);
    emit(bridge, rec('downloading', 1000, 1523.4));
    expect(screen.getByText('1 kB/s')).toBeInTheDocument();
    expect(screen.getByText('523ms remaining')).toBeInTheDocument();

    vi.setSystemTime(t0 + 4000);
    emit(bridge, rec('downloading', 1523.4, 1523.4));
    expect(screen.getByText('381 B/s')).toBeInTheDocument();
    expect(screen.getByText('0ms remaining')).toBeInTheDocument();
  });

  it('applies a burst of records with one drawing, in order', async () => {
    const bridge = await started();
    const drawn = vi.fn();
    function Counter() {
      const { status } = useDownloadStatus();
      drawn(status.downloadedFiles);
      return null;
    }
    render(
      <DownloadStatusProvider>
        <Counter />
      </DownloadStatusProvider>,
    );
    drawn.mockClear();
    // As the shell delivers records that piled up: synchronously, in one task, outside any test helper.
    const previous = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    try {
      const burst = Array.from({ length: 100_000 }, (_, i) => rec('preparing', 0, 0, i + 1, 100_000));
      bridge.emit(burst);
      await vi.waitFor(() => expect(drawn).toHaveBeenLastCalledWith(100_000), { timeout: 20_000 });
    } finally {
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = previous;
    }
    expect(drawn).toHaveBeenCalledTimes(1);
  });

  it('keeps a Stop button out of sight', async () => {
    await started();
    expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Stop', hidden: true })).not.toBeVisible();
  });
});

describe('ProgressScreen at the end', () => {
  it('a finished export shows its summary, and the Close row quits', async () => {
    const bridge = await started();
    emit(bridge, rec('downloading', 0, 3_000_000, 0, 3), rec('finished', 3_000_000, 3_000_000, 3, 3));
    expect(screen.getByText('Finished')).toBeInTheDocument();
    expect(screen.getByText('Downloaded 3 MB in 3 files')).toBeInTheDocument();

    await userEvent.click(screen.getByTestId('close-row'));
    expect(bridge.quit).toHaveBeenCalledTimes(1);
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(bridge.quit).toHaveBeenCalledTimes(2);
  });

  it('groups a large file count by the locale', async () => {
    const bridge = await started();
    emit(bridge, rec('finished', 12e9, 12e9, 12_345, 12_345));
    expect(screen.getByText('Downloaded 12 GB in 12,345 files')).toBeInTheDocument();
  });

  it.each([
    ['failed to download: md5 mismatch', 'failed to download: md5 mismatch'],
    ['', 'Unexpected error'],
  ])('a failed export with message %j shows %j and Retry', async (error, shown) => {
    const bridge = await started();
    emit(bridge, rec('failed', 0, 0, 0, 0, error));
    expect(screen.getByRole('alert')).toHaveTextContent(`Error${shown}Retry`);
  });

  it('Retry starts a new export into the same destination, beginning at "Preparing..."', async () => {
    const bridge = await started('/srv/photos');
    emit(bridge, rec('failed', 0, 0, 0, 0, ''));
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Preparing...')).toBeInTheDocument();
    expect(bridge.calls).toEqual([
      { name: 'StartDownload', args: ['/srv/photos'] },
      { name: 'StopDownload', args: [] },
      { name: 'StartDownload', args: ['/srv/photos'] },
    ]);
  });

  it('Retry without a destination does nothing', async () => {
    const bridge = installFakeBridge();
    function Failed() {
      const { status, startDownload } = useDownloadStatus();
      if (status.stage) return <ProgressScreen />;
      return <button onClick={() => void startDownload('')}>go</button>;
    }
    render(
      <DownloadStatusProvider>
        <Failed />
      </DownloadStatusProvider>,
    );
    await userEvent.click(screen.getByRole('button', { name: 'go' }));
    emit(bridge, rec('failed', 0, 0, 0, 0, 'x'));
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(bridge.callNames()).toEqual(['StartDownload']);
    expect(screen.getByRole('alert')).toBeInTheDocument();
  });

  it('a rejected stop is logged', async () => {
    const bridge = await started();
    bridge.handlers.StopDownload = () => Promise.reject('no run');
    emit(bridge, rec('failed', 0, 0, 0, 0, 'x'));
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await screen.findByText('Preparing...');
    expect(bridge.errorLogs()).toEqual(['failed to stop download:"no run"']);
  });
});
