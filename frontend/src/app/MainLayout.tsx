import { useEffect } from 'react';
import * as shell from '../shell';
import { DownloadStatusProvider } from '../features/export/DownloadStatusProvider';
import { Header } from './Header';
import { MainArea } from './MainArea';

/** The signed-in frame: header, main area and an empty strip at the bottom. */
export function MainLayout() {
  useEffect(() => {
    shell.setBackgroundColour(245, 245, 245, 1);
  }, []);

  return (
    <DownloadStatusProvider>
      <div className="grid h-full grid-rows-[4rem_minmax(300px,1fr)_2rem] bg-page">
        <Header />
        <MainArea />
        <div />
      </div>
    </DownloadStatusProvider>
  );
}
