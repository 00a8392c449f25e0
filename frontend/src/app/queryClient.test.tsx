import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, screen, waitFor } from '@testing-library/react';
import { MutationObserver, onlineManager, useQuery } from '@tanstack/react-query';
import { renderWithClient, testQueryClient } from '../../test/render';
import { listenForFocus, retryDelay, shouldRetry } from './queryClient';

describe('retry rules', () => {
  it.each<[number, boolean]>([
    [0, true],
    [1, true],
    [2, true],
    [3, false],
    [4, false],
  ])('after %d failures: retry %s', (failures, retry) => {
    expect(shouldRetry(failures)).toBe(retry);
  });

  it.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [4, 16_000],
    [5, 30_000],
    [10, 30_000],
  ])('wait before retry %d is %d ms', (attempt, ms) => {
    expect(retryDelay(attempt)).toBe(ms);
  });
});

function Probe({ fetch }: { fetch: () => Promise<string> }) {
  const q = useQuery({ queryKey: ['probe'], queryFn: fetch });
  if (q.isError) return <p>failed</p>;
  return <p>{q.data ?? (q.fetchStatus === 'paused' ? 'paused' : 'loading')}</p>;
}

describe('the cache', () => {
  beforeAll(() => listenForFocus());
  afterEach(() => {
    vi.useRealTimers();
    onlineManager.setOnline(true);
  });

  it('tries four times in all before failing', async () => {
    const fetch = vi.fn(() => Promise.reject('unexpected status code: 503'));
    renderWithClient(<Probe fetch={fetch} />);
    await screen.findByText('failed');
    expect(fetch).toHaveBeenCalledTimes(4);
  });

  it('retries whatever the rejected value is', async () => {
    const fetch = vi.fn(() => Promise.reject({ code: 404 }));
    renderWithClient(<Probe fetch={fetch} />);
    await screen.findByText('failed');
    expect(fetch).toHaveBeenCalledTimes(4);
  });

  it('asks again on focus only once the answer is ten minutes old', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const fetch = vi.fn(() => Promise.resolve('answer'));
    renderWithClient(<Probe fetch={fetch} />);
    await screen.findByText('answer');

    vi.setSystemTime(Date.now() + 10 * 60_000 - 1);
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(fetch).toHaveBeenCalledTimes(1);

    vi.setSystemTime(Date.now() + 2);
    act(() => void window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
  });

  it('also asks again when the page becomes visible', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const fetch = vi.fn(() => Promise.resolve('answer'));
    renderWithClient(<Probe fetch={fetch} />);
    await screen.findByText('answer');
    vi.setSystemTime(Date.now() + 11 * 60_000);
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    await waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
  });

  it('asks the program even while the web view reports no network', async () => {
    const client = testQueryClient();
    client.mount(); // listens for the connection from here on
    act(() => void window.dispatchEvent(new Event('offline')));
    expect(onlineManager.isOnline()).toBe(false);
    const fetch = vi.fn(() => Promise.resolve('answer'));
    renderWithClient(<Probe fetch={fetch} />, client);
    await screen.findByText('answer');
    expect(fetch).toHaveBeenCalledTimes(1);
    client.unmount();
  });

  it('runs a mutation even while the web view reports no network', async () => {
    const client = testQueryClient();
    client.mount();
    act(() => void window.dispatchEvent(new Event('offline')));
    const run = vi.fn(() => Promise.resolve('done'));
    await expect(new MutationObserver(client, { mutationFn: run }).mutate()).resolves.toBe('done');
    expect(run).toHaveBeenCalledTimes(1);
    client.unmount();
  });

  it('forgets an unused answer after fifteen minutes, not before', async () => {
    const client = testQueryClient();
    const fetch = vi.fn(() => Promise.resolve('answer'));
    const view = renderWithClient(<Probe fetch={fetch} />, client);
    await screen.findByText('answer');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    view.unmount(); // the last user goes away: the countdown starts
    act(() => void vi.advanceTimersByTime(15 * 60_000 - 1));
    expect(client.getQueryData(['probe'])).toBe('answer');
    act(() => void vi.advanceTimersByTime(1));
    expect(client.getQueryData(['probe'])).toBeUndefined();
  });
});
