import { describe, expect, it, vi } from 'vitest';
import { screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { deferred, installFakeBridge } from '../../../test/fakeBridge';
import { renderWithClient } from '../../../test/render';
import { AccountCard } from './AccountCard';

describe('AccountCard', () => {
  it('shows the placeholder until both figures are in, asking for them at the same time', async () => {
    const bytes = deferred<number>();
    const count = deferred<number>();
    const bridge = installFakeBridge({ GetBytesUsed: () => bytes.promise, GetMediaCount: () => count.promise });
    renderWithClient(<AccountCard />);
    expect(screen.getByRole('heading', { name: 'Pixmora Cloud' })).toBeInTheDocument();
    expect(screen.getByRole('status', { name: 'Loading account usage' })).toBeInTheDocument();
    expect(bridge.callNames().sort()).toEqual(['GetBytesUsed', 'GetMediaCount']);

    bytes.resolve(3_000_000);
    await Promise.resolve();
    expect(screen.getByRole('status', { name: 'Loading account usage' })).toBeInTheDocument();
    count.resolve(3);
    expect(await screen.findByText('Using 3 MB')).toBeInTheDocument();
    expect(screen.getByText('3 files')).toBeInTheDocument();
  });

  it.each([
    [0, 0, 'Using 0 GB', '0 files'],
    [12_345_678_901, 12_345, 'Using 12.3 GB', '12,345 files'],
    [999, 1, 'Using 999 B', '1 file'],
  ])('%d bytes in %d files read "%s" and "%s"', async (bytes, files, first, second) => {
    installFakeBridge({ GetBytesUsed: () => bytes, GetMediaCount: () => files });
    renderWithClient(<AccountCard />);
    expect(await screen.findByText(first)).toBeInTheDocument();
    expect(screen.getByText(second)).toBeInTheDocument();
  });

  it('draws the figures when the web view reports its language as "C", as WebKitGTK does under LANG=C.UTF-8', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('C');
    const bridge = installFakeBridge({ GetBytesUsed: () => 6_536_991, GetMediaCount: () => 300 });
    renderWithClient(<AccountCard />);
    expect(await screen.findByText('Using 6.54 MB')).toBeInTheDocument();
    expect(screen.getByText('300 files')).toBeInTheDocument();
    expect(bridge.errorLogs()).toEqual([]);
  });

  it('shows the error row at the first refusal, with its cause, and Retry asks both again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined); // React reports the caught failure
    const bridge = installFakeBridge({
      GetBytesUsed: () => 1_000_000,
      GetMediaCount: () => Promise.reject('unexpected status code: 503'),
    });
    renderWithClient(<AccountCard />);
    expect(await screen.findByText('Failed while trying to fetch account status.')).toBeInTheDocument();
    expect(screen.getByText('Error')).toBeInTheDocument();
    expect(screen.getByText('The service is having trouble. Try again in a few minutes.')).toBeInTheDocument();
    expect(screen.getByTestId('failure-details')).toHaveTextContent(/^Details: unexpected status code: 503$/);
    expect(bridge.count('GetMediaCount')).toBe(1);
    expect(bridge.count('GetBytesUsed')).toBe(1);
    expect(bridge.errorLogs()).toEqual(['account usage: "unexpected status code: 503"']);

    bridge.handlers.GetMediaCount = () => 7;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Using 1 MB')).toBeInTheDocument();
    expect(screen.getByText('7 files')).toBeInTheDocument();
    expect(bridge.count('GetMediaCount')).toBe(2);
    expect(bridge.count('GetBytesUsed')).toBe(2);
  });

  it.each([
    [
      'an unreachable service',
      'GET "http://127.0.0.1:9/media;user=1": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
      'Could not reach the service. Check the internet connection, then try again.',
    ],
    [
      'a refused client secret',
      'unexpected response: {"error":"invalid_client"}',
      "The service refused this program's sign-in (check PIXMORA_CLIENT_SECRET).",
    ],
  ])("says the cause of %s in plain words, with the program's text as details", async (_, text, plain) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    installFakeBridge({ GetBytesUsed: () => Promise.reject(text), GetMediaCount: () => 3 });
    renderWithClient(<AccountCard />);
    expect(await screen.findByText(plain)).toBeInTheDocument();
    expect(screen.getByTestId('failure-details')).toHaveTextContent(`Details: ${text}`);
  });
});
