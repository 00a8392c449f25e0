import { Suspense } from 'react';
import { QueryErrorResetBoundary } from '@tanstack/react-query';
import { ErrorBoundary } from 'react-error-boundary';
import { InfoCard } from '../../components/InfoCard';
import { BoxIllustration } from '../../components/icons/BoxIllustration';
import { UsageErrorRow } from './UsageErrorRow';
import { UsagePlaceholder } from './UsagePlaceholder';
import { UsageSummary } from './UsageSummary';

/** What the account holds in the cloud: bytes used and number of files. */
export function AccountCard() {
  return (
    <InfoCard graphic={<BoxIllustration className="size-16" />} title="Pixmora Cloud">
      <QueryErrorResetBoundary>
        {({ reset }) => (
          <ErrorBoundary onReset={reset} fallbackRender={({ resetErrorBoundary }) => <UsageErrorRow onRetry={resetErrorBoundary} />}>
            <Suspense fallback={<UsagePlaceholder />}>
              <UsageSummary />
            </Suspense>
          </ErrorBoundary>
        )}
      </QueryErrorResetBoundary>
    </InfoCard>
  );
}
