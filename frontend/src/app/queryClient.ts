import { focusManager, QueryClient } from '@tanstack/react-query';

const MINUTE = 60_000;
const RETRIES = 3;

/** A failure the service says will not go away: an object with `code` 404. */
function isNotFound(error: unknown): boolean {
  return typeof error === 'object' && error !== null && 'code' in error && error.code === 404;
}

export function shouldRetry(failureCount: number, error: unknown): boolean {
  return failureCount < RETRIES && !isNotFound(error);
}

/** 1 s, 2 s, 4 s, ... doubling and never more than 30 s. */
export function retryDelay(attemptIndex: number): number {
  return Math.min(1000 * 2 ** attemptIndex, 30_000);
}

/**
 * The page's one cache of the program's answers. An answer is fresh for ten
 * minutes and kept for fifteen after its last user goes away; a stale one is
 * fetched again when a screen using it appears, when the window regains focus
 * or becomes visible, and when the network comes back. While the web view is
 * offline, attempts wait for the connection.
 */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 10 * MINUTE,
        gcTime: 15 * MINUTE,
        refetchOnMount: true,
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
        retry: shouldRetry,
        retryDelay,
        networkMode: 'online',
      },
    },
  });
}

/** Counts both the window regaining focus and the page becoming visible as focus. */
export function listenForFocus(): void {
  focusManager.setEventListener((handleFocus) => {
    const onChange = (): void => handleFocus();
    window.addEventListener('focus', onChange);
    document.addEventListener('visibilitychange', onChange);
    return () => {
      window.removeEventListener('focus', onChange);
      document.removeEventListener('visibilitychange', onChange);
    };
  });
}
