import type { ErrorInfo, ReactNode } from 'react';
import { ErrorBoundary } from 'react-error-boundary';
import * as shell from '../shell';
import { errorMessage } from '../lib/errorMessage';
import { ErrorFallback } from './ErrorFallback';

function logFailure(error: unknown, info: ErrorInfo): void {
  shell.log('error', `${errorMessage(error)}\n${info.componentStack ?? ''}`);
}

/** Catches any failure while drawing the page, logs it and shows `ErrorFallback`. */
export function PageErrorBoundary({ children }: { children: ReactNode }) {
  return (
    <ErrorBoundary FallbackComponent={ErrorFallback} onError={logFailure}>
      {children}
    </ErrorBoundary>
  );
}
