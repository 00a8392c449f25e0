import { useState } from 'react';
import { Button } from '../components/Button';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { useAuth } from '../features/auth/authContext';
import { UserIndicator } from '../features/auth/UserIndicator';
import { isRunning } from '../features/export/downloadStatus';
import { useDownloadStatus } from '../features/export/downloadStatusContext';

/**
 * The signed-in user's address and the sign-out button. Signing out stops an
 * export that is going, so then it asks first.
 */
export function Header() {
  const { logout } = useAuth();
  const { status } = useDownloadStatus();
  const [asking, setAsking] = useState(false);
  const exporting = isRunning(status.stage) || status.stage === 'stopping';

  return (
    <header className="flex items-center gap-4 border-b border-header-line bg-white p-4 text-ink shadow-xs">
      <div className="min-w-0 flex-1 truncate text-sm">
        <UserIndicator />
      </div>
      <Button variant="ghost" size="xs" onClick={exporting ? () => setAsking(true) : logout}>
        SignOut
      </Button>
      {asking && (
        <ConfirmDialog
          title="Sign out and stop the export?"
          confirmLabel="Sign out"
          cancelLabel="Keep exporting"
          onConfirm={() => {
            setAsking(false);
            logout();
          }}
          onCancel={() => setAsking(false)}
        >
          The export that is going stops. The files downloaded so far stay in the folder.
        </ConfirmDialog>
      )}
    </header>
  );
}
