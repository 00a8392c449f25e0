import { describe, expect, it } from 'vitest';
import { StrictMode } from 'react';
import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { deferred, installFakeBridge } from '../../test/fakeBridge';
import { renderWithClient } from '../../test/render';
import { App } from './App';

const account = {
  GetUserEmail: () => 'ada@example.com',
  GetBytesUsed: () => 1_500_000,
  GetMediaCount: () => 12_345,
  GetLastRun: () => null,
};

const loginButton = () => screen.findByRole('button', { name: 'Login' });

describe('the sign-in gate', () => {
  it('starts on the loading screen, then shows sign-in without asking anything else', async () => {
    const answer = deferred<boolean>();
    const bridge = installFakeBridge({ IsLoggedIn: () => answer.promise });
    renderWithClient(<App />);
    expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Login' })).toBeNull();

    answer.resolve(false);
    await loginButton();
    expect(screen.getByRole('heading', { name: 'Pixmora Exporter' })).toBeInTheDocument();
    expect(bridge.callNames()).toEqual(['IsLoggedIn']);
  });

  it('shows sign-in when the first question is rejected', async () => {
    installFakeBridge({ IsLoggedIn: () => Promise.reject('database is locked') });
    renderWithClient(<App />);
    await loginButton();
  });

  it('asks whether credentials are stored once per page load, also when drawn twice, and logs nothing', async () => {
    const bridge = installFakeBridge({ IsLoggedIn: () => false });
    renderWithClient(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await loginButton();
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(bridge.callNames()).toEqual(['IsLoggedIn']);
    expect(bridge.logs).toEqual([]);
  });

  it('does not ask again when the first question is rejected', async () => {
    const bridge = installFakeBridge({ IsLoggedIn: () => Promise.reject('database is locked') });
    renderWithClient(<App />);
    await loginButton();
    expect(bridge.count('IsLoggedIn')).toBe(1);
  });

  it('with stored credentials shows the account, colours the window and asks for e-mail and usage', async () => {
    const bridge = installFakeBridge({ IsLoggedIn: () => true, ...account });
    renderWithClient(<App />);
    await screen.findByText('ada@example.com');
    await screen.findByText('Using 1.5 MB');
    expect(bridge.setBackgroundColour).toHaveBeenCalledWith(245, 245, 245, 1);
    expect(bridge.callNames()).toEqual(expect.arrayContaining(['GetUserEmail', 'GetBytesUsed', 'GetMediaCount']));
    expect(document.getElementById('app')).toContainElement(screen.getByRole('banner'));
  });

  it('a sign-in shows the loading screen until the browser flow ends, then the account', async () => {
    const flow = deferred<void>();
    installFakeBridge({ IsLoggedIn: () => false, Login: () => flow.promise, ...account });
    renderWithClient(<App />);
    await userEvent.click(await loginButton());
    expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
    flow.resolve();
    await screen.findByText('ada@example.com');
  });

  it.each<[string, string, string]>([
    [
      'a wrong client secret',
      'unexpected response: {"error":"invalid_client"}',
      "The service refused this program's sign-in (check PIXMORA_CLIENT_SECRET).",
    ],
    [
      'an unreachable service',
      'failed to post code: POST "http://127.0.0.1:9/token": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
      'Could not reach the service. Check the internet connection, then try again.',
    ],
    ['a cause the page does not know', 'failed to save credentials: disk I/O error', 'The sign-in did not complete.'],
  ])('a sign-in refused for %s says so on the sign-in screen, with the details', async (_, text, plain) => {
    installFakeBridge({ IsLoggedIn: () => false, Login: () => Promise.reject(text) });
    renderWithClient(<App />);
    expect(screen.queryByRole('alert')).toBeNull();
    await userEvent.click(await loginButton());
    const alert = await screen.findByRole('alert');
    expect(within(alert).getByText('Sign-in failed')).toBeInTheDocument();
    expect(within(alert).getByText(plain)).toBeInTheDocument();
    expect(within(alert).getByTestId('failure-details')).toHaveTextContent(`Details: ${text}`);
    expect(await loginButton()).toBeEnabled();
  });

  it('the message of a failed sign-in goes when the next one succeeds', async () => {
    const answers: (() => unknown)[] = [() => Promise.reject('invalid state'), () => undefined];
    installFakeBridge({ IsLoggedIn: () => false, Login: () => answers.shift()?.(), ...account });
    renderWithClient(<App />);
    await userEvent.click(await loginButton());
    await screen.findByRole('alert');
    await userEvent.click(await loginButton());
    await screen.findByText('ada@example.com');
    expect(screen.queryByText('Sign-in failed')).toBeNull();
  });

  it('a rejected sign-in returns to the sign-in screen and logs the rejection once, as it is', async () => {
    const bridge = installFakeBridge({ IsLoggedIn: () => false, Login: () => Promise.reject('invalid state') });
    renderWithClient(<App />);
    await userEvent.click(await loginButton());
    await loginButton();
    expect(bridge.errorLogs()).toEqual(['invalid state']);
  });

  it('signing out shows sign-in at once; signing in again asks anew and forgets the destination', async () => {
    const signOut = deferred<void>();
    const bridge = installFakeBridge({
      IsLoggedIn: () => true,
      Logout: () => signOut.promise,
      SelectDirectory: () => '/home/ada/Export',
      ...account,
    });
    renderWithClient(<App />);
    await userEvent.click(await screen.findByRole('button', { name: 'Select' }));
    await screen.findByText('/home/ada/Export');

    await userEvent.click(screen.getByRole('button', { name: 'SignOut' }));
    await loginButton(); // while the program is still signing out
    expect(bridge.count('Logout')).toBe(1);
    expect(bridge.listenerCount()).toBe(0);
    signOut.resolve();

    await userEvent.click(await loginButton());
    await screen.findByText('ada@example.com');
    await screen.findByText('Using 1.5 MB');
    expect(screen.getByText('Not Selected')).toBeInTheDocument();
    for (const op of ['GetUserEmail', 'GetBytesUsed', 'GetMediaCount'] as const) expect(bridge.count(op)).toBe(2);
  });

  it('a rejected sign-out is logged and the page stays signed out', async () => {
    const bridge = installFakeBridge({
      IsLoggedIn: () => true,
      Logout: () => Promise.reject('browser failed'),
      ...account,
    });
    renderWithClient(<App />);
    await userEvent.click(await screen.findByRole('button', { name: 'SignOut' }));
    await waitFor(() => expect(bridge.errorLogs()).toEqual(['browser failed']));
    expect(await loginButton()).toBeInTheDocument();
  });
});

describe('signing out during an export', () => {
  async function exporting() {
    const bridge = installFakeBridge({
      IsLoggedIn: () => true,
      SelectDirectory: () => '/srv/photos',
      ...account,
    });
    renderWithClient(<App />);
    await userEvent.click(await screen.findByRole('button', { name: 'Select' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Start Download' }));
    act(() =>
      bridge.emit([
        { stage: 'downloading', error: '', downloadedFiles: 1, totalFiles: 9, downloadedBytes: 1, totalBytes: 9 },
      ]),
    );
    await userEvent.click(screen.getByRole('button', { name: 'SignOut' }));
    return bridge;
  }

  it('asks first, with "Keep exporting" focused; keeping on closes the question and signs nobody out', async () => {
    const bridge = await exporting();
    const dialog = screen.getByRole('alertdialog', { name: 'Sign out and stop the export?' });
    expect(dialog).toHaveAccessibleDescription(
      'The export that is going stops. The files downloaded so far stay in the folder.',
    );
    expect(within(dialog).getByRole('button', { name: 'Keep exporting' })).toHaveFocus();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Keep exporting' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByText('Downloading')).toBeInTheDocument();
    expect(bridge.count('Logout')).toBe(0);

    await userEvent.click(screen.getByRole('button', { name: 'SignOut' }));
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(bridge.count('Logout')).toBe(0);
  });

  it('"Sign out" in the question signs out', async () => {
    const bridge = await exporting();
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await loginButton();
    expect(bridge.count('Logout')).toBe(1);
  });

  it('without an export going, SignOut signs out at once', async () => {
    const bridge = installFakeBridge({ IsLoggedIn: () => true, ...account });
    renderWithClient(<App />);
    await userEvent.click(await screen.findByRole('button', { name: 'SignOut' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await loginButton();
    expect(bridge.count('Logout')).toBe(1);
  });
});

describe('the header', () => {
  it('shows a spinner while the e-mail address is empty', async () => {
    installFakeBridge({ IsLoggedIn: () => true, ...account, GetUserEmail: () => '' });
    renderWithClient(<App />);
    const header = await screen.findByRole('banner');
    await screen.findByText('Using 1.5 MB');
    expect(within(header).getByRole('status', { name: 'Loading' })).toBeInTheDocument();
  });

  it('shows "Not available" once the address could not be had after retries', async () => {
    const bridge = installFakeBridge({ IsLoggedIn: () => true, ...account, GetUserEmail: () => Promise.reject('x') });
    renderWithClient(<App />);
    expect(await screen.findByText('Not available')).toHaveClass('text-error');
    expect(bridge.count('GetUserEmail')).toBe(4);
    expect(await screen.findByText('Using 1.5 MB')).toBeInTheDocument();
  });
});
