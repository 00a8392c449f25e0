import { Suspense } from 'react';
import { QueryErrorResetBoundary } from '@tanstack/react-query';
import { ErrorBoundary } from 'react-error-boundary';
import * as shell from '../../shell';
import { errorMessage } from '../../lib/errorMessage';
import { InfoCard } from '../../components/InfoCard';
import { BoxIllustration } from '../../components/icons/BoxIllustration';
import { UsageErrorRow } from './UsageErrorRow';
import { UsagePlaceholder } from './UsagePlaceholder';
import { UsageSummary } from './UsageSummary';

// What went wrong (a refused call or a failure while drawing the figures)
// goes to the program's log too, as it came.
function logUsageFailure(error: unknown): void {
  shell.log('error', `account usage: ${errorMessage(error)}`);
}

/** What the account holds in the cloud: bytes used and number of files. */
export function AccountCard() {
  return (
    <InfoCard graphic={<BoxIllustration className="size-16" />} title="Pixmora Cloud">
      <QueryErrorResetBoundary>
        {({ reset }) => (
          <ErrorBoundary
            onReset={reset}
            onError={logUsageFailure}
            fallbackRender={({ error, resetErrorBoundary }) => (
              <UsageErrorRow error={error} onRetry={resetErrorBoundary} />
            )}
          >
            <Suspense fallback={<UsagePlaceholder />}>
              <UsageSummary />
            </Suspense>
          </ErrorBoundary>
        )}
      </QueryErrorResetBoundary>
    </InfoCard>
  );
}
