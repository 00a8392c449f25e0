import { focusManager, QueryClient } from '@tanstack/react-query';

const MINUTE = 60_000;
const RETRIES = 3;

/**
 * A rejected call carries only the program's error text, which says nothing
 * about whether asking again can help, so every failure is tried again alike.
 */
export function shouldRetry(failureCount: number): boolean {
  return failureCount < RETRIES;
}

/** 1 s, 2 s, 4 s, ... doubling and never more than 30 s. */
export function retryDelay(attemptIndex: number): number {
  return Math.min(1000 * 2 ** attemptIndex, 30_000);
}

/**
 * The page's one cache of the program's answers. An answer is fresh for ten
 * minutes and kept for fifteen after its last user goes away; a stale one is
 * fetched again when a screen using it appears and when the window regains
 * focus or becomes visible.
 *
 * The page's only "network" is the bridge to the program, which works whether
 * or not the web view believes it is online, so no query or mutation ever
 * waits for a connection.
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
        networkMode: 'always',
      },
      mutations: {
        networkMode: 'always',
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
