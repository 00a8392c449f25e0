import { useEffect, useRef } from 'react';
import { SetupScreen } from '../features/account/SetupScreen';
import { useDestination } from '../features/account/useDestination';
import { usePrune } from '../features/account/usePrune';
import { useDownloadStatus } from '../features/export/downloadStatusContext';
import { LastRunLine } from '../features/export/LastRunLine';
import { ProgressScreen } from '../features/export/ProgressScreen';
import type { PageStage } from '../features/export/downloadStatus';

type Screen = 'setup' | 'running' | 'finished' | 'failed' | 'stopped';

function screenOf(stage: PageStage | undefined): Screen {
  if (stage === undefined) return 'setup';
  return stage === 'finished' || stage === 'failed' || stage === 'stopped' ? stage : 'running';
}

/**
 * Holds the destination choice and shows the setup screen, or the export once
 * one is started. When one screen gives way to another, the keyboard focus
 * moves to the new screen's marked element (its heading, or the start button),
 * since the button that was pressed is gone and focus would fall to the page.
 */
export function MainArea() {
  const { destination, select } = useDestination();
  const { prune, setPrune } = usePrune();
  const { status, startDownload } = useDownloadStatus();
  const screen = screenOf(status.stage);
  const mainRef = useRef<HTMLElement>(null);
  const shownScreen = useRef(screen);

  useEffect(() => {
    if (shownScreen.current === screen) return;
    shownScreen.current = screen;
    mainRef.current?.querySelector<HTMLElement>('[data-screen-focus]')?.focus();
  }, [screen]);

  return (
    <main ref={mainRef} className="min-h-0 overflow-y-auto p-4">
      {screen === 'setup' ? (
        <SetupScreen
          destination={destination}
          onSelect={() => void select()}
          onStart={(d) => void startDownload(d)}
          prune={prune}
          onPruneChange={setPrune}
          lastRun={<LastRunLine />}
        />
      ) : (
        <ProgressScreen destination={destination} onChangeFolder={select} />
      )}
    </main>
  );
}
