import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { deferred, installFakeBridge, type FakeBridge } from '../../../test/fakeBridge';
import { renderWithClient } from '../../../test/render';
import { lastRun } from '../../../test/runs';
import type { Stage, StatusRecord } from '../../shell';
import { DownloadStatusProvider } from './DownloadStatusProvider';
import { finishedHeadline } from './lastRun';
import { ProgressScreen } from './ProgressScreen';
import { useDownloadStatus } from './downloadStatusContext';

const rec = (
  stage: Stage,
  downloadedBytes: number,
  totalBytes: number,
  downloadedFiles = 0,
  totalFiles = 0,
  error = '',
  bytesPerSecond = 0,
  secondsLeft?: number,
): StatusRecord => ({
  stage,
  error,
  downloadedFiles,
  totalFiles,
  downloadedBytes,
  totalBytes,
  bytesPerSecond,
  ...(secondsLeft === undefined ? {} : { secondsLeft }),
});

/** Starts an export from a button, as the setup screen would. */
function Starter({ destination }: { destination: string }) {
  const { status, startDownload } = useDownloadStatus();
  if (status.stage !== undefined) {
    return <ProgressScreen destination={destination} onChangeFolder={() => Promise.resolve(false)} />;
  }
  return <button onClick={() => void startDownload(destination)}>go</button>;
}

async function started(destination = '/srv/photos', handlers: FakeBridge['handlers'] = {}): Promise<FakeBridge> {
  const bridge = installFakeBridge({ GetLastRun: () => lastRun(), ...handlers });
  renderWithClient(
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

  it("shows the records' speed and time remaining, none before the program gives a pace", async () => {
    const bridge = await started();
    // A resumed run: 324 of 2,000 files found on disk at once are no pace.
    emit(bridge, rec('downloading', 0, 2e9, 0, 2000), rec('downloading', 6e8, 2e9, 324, 2000));
    expect(screen.getByTestId('rate-row').textContent).toBe(`${NBSP}${NBSP}`);
    emit(bridge, rec('downloading', 6.1e8, 2e9, 330, 2000, '', 1_600_000, 868.75));
    expect(screen.getByText('1.6 MB/s')).toBeInTheDocument();
    expect(screen.getByText('14m 28s remaining')).toBeInTheDocument();
    emit(bridge, rec('downloading', 2e9 - 158_000, 2e9, 1999, 2000, '', 1_000_000, 0.158));
    expect(screen.getByText('1 MB/s')).toBeInTheDocument();
    expect(screen.getByText('less than a second remaining')).toBeInTheDocument();
  });

  it('applies a burst of records with one drawing, in order', async () => {
    const bridge = await started();
    const drawn = vi.fn();
    function Counter() {
      const { status } = useDownloadStatus();
      drawn(status.downloadedFiles);
      return null;
    }
    renderWithClient(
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

  it('shows the files listed while preparing, then the files done', async () => {
    const bridge = await started();
    expect(screen.queryByTestId('files')).toBeNull();
    emit(bridge, rec('preparing', 0, 0, 1234, 12_345));
    expect(screen.getByTestId('files')).toHaveTextContent('1,234 of 12,345 files listed');
    emit(bridge, rec('downloading', 0, 9e9, 0, 12_345), rec('downloading', 3e9, 9e9, 4115, 12_345));
    expect(screen.getByTestId('files')).toHaveTextContent(/^4,115 of 12,345 files$/);
  });

  it('names the bar and gives screen readers its whole percent and figures', async () => {
    const bridge = await started();
    expect(bar()).toHaveAccessibleName('Export progress');
    expect(bar()).not.toHaveAttribute('aria-valuenow');
    emit(bridge, rec('downloading', 0, 9876));
    expect(bar()).toHaveAttribute('aria-valuenow', '0');
    emit(bridge, rec('downloading', 1234, 9876));
    expect(bar()).toHaveAttribute('aria-valuemin', '0');
    expect(bar()).toHaveAttribute('aria-valuemax', '100');
    expect(bar()).toHaveAttribute('aria-valuenow', '12');
    expect(bar()).toHaveAttribute('aria-valuetext', '1.23 kB / 9.88 kB (12%)');
  });

  it.each<[string, StatusRecord[]]>([
    ['preparing', []],
    ['downloading', [rec('downloading', 1000, 9000, 1, 9)]],
  ])('"Stop" while %s shows "Stopping..." at once, asks the program, then shows "Stopped"', async (_, records) => {
    const stopped = deferred<void>();
    const bridge = await started('/srv/photos', { StopDownload: () => stopped.promise });
    emit(bridge, ...records);
    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(screen.getByRole('heading', { name: 'Stopping...' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Stop' })).toBeDisabled();
    expect(bridge.calls).toEqual([
      { name: 'StartDownload', args: ['/srv/photos'] },
      { name: 'StopDownload', args: [] },
    ]);
    // What the stopped run still had on its way changes nothing.
    emit(bridge, rec('downloading', 2000, 9000, 2, 9));
    expect(screen.getByRole('heading', { name: 'Stopping...' })).toBeInTheDocument();
    await act(async () => stopped.resolve());
    expect(screen.getByRole('heading', { name: 'Stopped' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Resume' })).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Back' })).toBeEnabled();
    expect(bridge.errorLogs()).toEqual([]);
  });

  it('the program\'s "stopped" record shows "Stopped" with its counts before the stop is answered', async () => {
    const answered = deferred<void>();
    const bridge = await started('/srv/photos', { StopDownload: () => answered.promise });
    emit(bridge, rec('downloading', 1000, 9000, 1000, 12_345));
    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    emit(bridge, rec('stopped', 1000, 9000, 1000, 12_345));
    expect(screen.getByRole('heading', { name: 'Stopped' })).toBeInTheDocument();
    expect(screen.getByTestId('stopped-files')).toHaveTextContent(/^1,000 of 12,345 files$/);
    emit(bridge, rec('downloading', 5000, 9000, 1005, 12_345));
    expect(screen.getByRole('heading', { name: 'Stopped' })).toBeInTheDocument();
    await act(async () => answered.resolve());
    expect(screen.getByRole('heading', { name: 'Stopped' })).toBeInTheDocument();
  });

  it('"Resume" after a stop starts the same folder again at "Preparing..."; "Back" leaves for setup', async () => {
    const bridge = await started('/srv/photos');
    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Resume' }));
    expect(await screen.findByText('Preparing...')).toBeInTheDocument();
    expect(bridge.callNames().filter((n) => n.endsWith('Download'))).toEqual([
      'StartDownload',
      'StopDownload',
      'StopDownload',
      'StartDownload',
    ]);
    expect(bridge.calls.at(-1)).toEqual({ name: 'StartDownload', args: ['/srv/photos'] });

    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Back' }));
    expect(screen.getByRole('button', { name: 'go' })).toBeInTheDocument();
  });

  it('"Stop" answers Enter and Space from the keyboard', async () => {
    const bridge = await started();
    screen.getByRole('button', { name: 'Stop' }).focus();
    await userEvent.keyboard('{Enter}');
    expect(bridge.count('StopDownload')).toBe(1);
    await userEvent.click(await screen.findByRole('button', { name: 'Back' }));
    await userEvent.click(screen.getByRole('button', { name: 'go' }));
    screen.getByRole('button', { name: 'Stop' }).focus();
    await userEvent.keyboard(' ');
    expect(bridge.count('StopDownload')).toBe(3);
  });
});

describe('ProgressScreen at the end', () => {
  const fresh = (files: number, bytes: number) =>
    lastRun({
      listedFiles: files,
      listedBytes: bytes,
      exportedFiles: files,
      exportedBytes: bytes,
      presentFiles: 0,
      presentBytes: 0,
      verifiedFiles: files,
    });

  it('a finished export shows its summary, and the Close row quits', async () => {
    const bridge = await started('/srv/photos', { GetLastRun: () => fresh(3, 3_000_000) });
    emit(bridge, rec('downloading', 0, 3_000_000, 0, 3), rec('finished', 3_000_000, 3_000_000, 3, 3));
    expect(screen.getByText('Finished')).toBeInTheDocument();
    expect(await screen.findByText('Downloaded 3 MB in 3 files')).toBeInTheDocument();

    await userEvent.click(screen.getByTestId('close-row'));
    expect(bridge.quit).toHaveBeenCalledTimes(1);
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(bridge.quit).toHaveBeenCalledTimes(2);
  });

  it('groups a large file count by the locale, and says "1 file"', async () => {
    const bridge = await started('/srv/photos', { GetLastRun: () => fresh(12_345, 12e9) });
    emit(bridge, rec('finished', 12e9, 12e9, 12_345, 12_345));
    expect(await screen.findByText('Downloaded 12 GB in 12,345 files')).toBeInTheDocument();
    expect(finishedHeadline(fresh(1, 5), 'en-US')).toBe('Downloaded 5 B in 1 file');
  });

  it('the headline tells what this run downloaded, as the breakdown below it does', async () => {
    // 100 files downloaded now, 12,245 already on disk: the record counts all 12,345.
    const bridge = await started();
    emit(bridge, rec('finished', 12e9, 12e9, 12_345, 12_345));
    expect(await screen.findByText('Downloaded 1.23 MB in 100 files')).toBeInTheDocument();
    expect(screen.getByText('Downloaded now').nextSibling).toHaveTextContent(/^100 files, 1.23 MB$/);
    expect(screen.getByText('Already on disk').nextSibling).toHaveTextContent(/^12,245 files, 986 MB$/);
    expect(screen.queryByText(/Downloaded 12 GB/)).toBeNull();
  });

  it("asks for the run's details once the finished record arrives, and shows them", async () => {
    const bridge = await started();
    emit(bridge, rec('downloading', 0, 12e9, 0, 12_345), rec('downloading', 6e9, 12e9, 6000, 12_345));
    expect(bridge.count('GetLastRun')).toBe(0);
    emit(bridge, rec('finished', 12e9, 12e9, 12_345, 12_345));
    expect(await screen.findByText('All 12,345 files verified')).toBeInTheDocument();
    expect(bridge.count('GetLastRun')).toBe(1);
    const figures = [...document.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextSibling?.textContent]);
    expect(figures).toEqual([
      ['Downloaded now', '100 files, 1.23 MB'],
      ['Already on disk', '12,245 files, 986 MB'],
      ['Time taken', '2m 3s'],
    ]);
    expect(screen.getByText('/home/ada/Pictures/Pixmora Download ada@example.com')).toBeInTheDocument();
    expect(screen.queryByRole('region')).toBeNull();
    expect(screen.queryByText(/could not be downloaded/)).toBeNull();
  });

  it('a run with failed files: the error line in the error colour and the failures in a scrollable list', async () => {
    const failures = [
      { id: 'm1', path: '2019/Summer/IMG 1.jpg', reason: 'md5sum mismatch: 0cc1 != 9a0f' },
      { id: 'm2', path: '2020/IMG 2.jpg', reason: 'a download answered 403' },
    ];
    const bridge = await started('/srv/photos', {
      GetLastRun: () =>
        lastRun({
          exportedFiles: 98,
          failedFiles: 2,
          verifiedFiles: 12_343,
          failures,
          error: '2 files could not be downloaded',
        }),
    });
    emit(bridge, rec('finished', 12e9, 12e9, 12_343, 12_345, '2 files could not be downloaded'));
    expect(screen.getByText('2 files could not be downloaded')).toHaveClass('text-error');
    const list = await screen.findByRole('region', { name: '2 files not downloaded' });
    expect(list).toHaveAttribute('tabindex', '0');
    expect(list).toHaveClass('overflow-y-auto');
    expect(
      within(list)
        .getAllByRole('listitem')
        .map((item) => item.textContent),
    ).toEqual(['2019/Summer/IMG 1.jpgmd5sum mismatch: 0cc1 != 9a0f', '2020/IMG 2.jpga download answered 403']);
    expect(screen.getByText('All 12,343 files verified')).toBeInTheDocument();
  });

  it('a run with more failures than the program lists says so; files gone from the cloud have their own row', async () => {
    const failures = [{ id: 'm1', path: 'a.jpg', reason: 'a download answered 403' }];
    const bridge = await started('/srv/photos', {
      GetLastRun: () => lastRun({ exportedFiles: 0, failedFiles: 1500, notFoundFiles: 2, failures }),
    });
    emit(bridge, rec('finished', 1, 1, 1, 1, '1500 files could not be downloaded'));
    expect(await screen.findByRole('region', { name: '1,500 files not downloaded' })).toBeInTheDocument();
    expect(screen.getByText('Only the first is listed.')).toBeInTheDocument();
    expect(screen.getByText('No longer at the service').nextSibling).toHaveTextContent(/^2 files$/);
    expect(screen.getByText('Could not be downloaded').nextSibling).toHaveTextContent(/^1,500 files$/);
  });

  it('says how many files could not be checked because the service gave no MD5', async () => {
    const bridge = await started('/srv/photos', {
      GetLastRun: () => lastRun({ verifiedFiles: 12_300, unverifiableFiles: 45 }),
    });
    emit(bridge, rec('finished', 12e9, 12e9, 12_345, 12_345));
    expect(
      await screen.findByText('12,300 of 12,345 files verified; 45 could not be checked: the service gave no MD5'),
    ).toBeInTheDocument();
  });

  it.each<[string, () => unknown, string[], string | null]>([
    ['opens the folder', () => undefined, [], null],
    [
      'shows and logs a refusal',
      () => Promise.reject('no export to show'),
      ['failed to open folder:"no export to show"'],
      'Could not open the folder: no export to show',
    ],
  ])('"Open folder" %s', async (_, answer, logged, shown) => {
    const bridge = await started('/srv/photos', { OpenFolder: answer });
    emit(bridge, rec('finished', 1, 1, 1, 1));
    await userEvent.click(await screen.findByRole('button', { name: 'Open folder' }));
    expect(bridge.calls.at(-1)).toEqual({ name: 'OpenFolder', args: [] });
    if (shown) expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    else expect(screen.queryByRole('alert')).toBeNull();
    expect(bridge.errorLogs()).toEqual(logged);
    expect(bridge.quit).not.toHaveBeenCalled();
  });

  it("without the details after their retries, the record's count stays and the failure is logged once", async () => {
    const bridge = await started('/srv/photos', { GetLastRun: () => Promise.reject('database is locked') });
    emit(bridge, rec('finished', 3_000_000, 3_000_000, 3, 3));
    expect(screen.getByRole('status', { name: "Loading the run's details" })).toBeInTheDocument();
    expect(await screen.findByText('The details of this run are not available.')).toBeInTheDocument();
    // The record cannot tell downloaded files from files found on disk.
    expect(screen.getByText('3 of 3 files done')).toBeInTheDocument();
    expect(screen.queryByText(/^Downloaded/)).toBeNull();
    expect(bridge.count('GetLastRun')).toBe(4);
    expect(bridge.errorLogs()).toEqual(['last run: "database is locked"']);
  });

  it('asks again while the summary still reads "running", until it has ended', async () => {
    const answers = [lastRun({ outcome: 'running', endedAt: 0 }), lastRun()];
    const bridge = await started('/srv/photos', { GetLastRun: () => answers.shift() ?? lastRun() });
    emit(bridge, rec('finished', 12e9, 12e9, 12_345, 12_345));
    expect(await screen.findByText('Downloaded now')).toBeInTheDocument();
    expect(screen.queryByText('Time taken')).toBeNull();
    expect(await screen.findByText('2m 3s')).toBeInTheDocument();
    expect(bridge.count('GetLastRun')).toBe(2);
  });

  it.each([
    ['failed to download: md5 mismatch', 'failed to download: md5 mismatch'],
    ['', 'Unexpected error'],
  ])('a failed export with message %j shows %j and Retry', async (error, shown) => {
    const bridge = await started();
    emit(bridge, rec('failed', 0, 0, 0, 0, error));
    expect(screen.getByRole('alert')).toHaveTextContent(`Error${shown}Retry`);
  });

  it("a destination too small is told in plain words, with the figures and the program's text", async () => {
    const bridge = await started('/srv/photos');
    const error = 'not enough free space: needs 2.10 MB, 1.05 MB free on /srv';
    emit(bridge, rec('failed', 0, 0, 0, 0, error));
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent(
      'Not enough free space: the export still needs 2.10 MB, and 1.05 MB is free on /srv. ' +
        'Free some space there or choose another folder, then retry.',
    );
    expect(within(alert).getByTestId('failure-details')).toHaveTextContent(`Details: ${error}`);
  });

  it.each<[string, string, string[]]>([
    [
      'a destination that does not exist',
      'could not start the export: the destination /srv/photos does not exist',
      ['Retry', 'Change folder', 'Back'],
    ],
    ['a full disk', 'failed to download: the disk holding /srv/photos is full', ['Retry', 'Change folder', 'Back']],
    ['the service', 'could not fetch media count from api: unexpected status code: 503', ['Retry', 'Back']],
    [
      'a drive too small',
      'not enough free space: needs 2.10 MB, 1.05 MB free on /srv',
      ['Retry', 'Change folder', 'Back'],
    ],
  ])('a failure of %s offers %j', async (_, error, buttons) => {
    const bridge = await started('/srv/photos');
    emit(bridge, rec('failed', 0, 0, 0, 0, error));
    const alert = screen.getByRole('alert');
    expect(
      within(alert)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(buttons);
  });

  it('"Back" after a failure returns to setup and frees the run slot', async () => {
    const bridge = await started('/srv/photos');
    emit(bridge, rec('failed', 0, 0, 0, 0, 'x'));
    await userEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(screen.getByRole('button', { name: 'go' })).toBeInTheDocument();
    expect(bridge.callNames()).toEqual(['StartDownload', 'StopDownload']);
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
    renderWithClient(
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
