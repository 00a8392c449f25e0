import { Button } from '../components/Button';
import { useAuth } from '../features/auth/authContext';
import { UserIndicator } from '../features/auth/UserIndicator';

/** The signed-in user's address and the sign-out button. */
export function Header() {
  const { logout } = useAuth();
  return (
    <header className="flex items-center gap-4 border-b border-header-line bg-white p-4 text-ink shadow-xs">
      <div className="min-w-0 flex-1 truncate text-sm">
        <UserIndicator />
      </div>
      <Button variant="ghost" size="xs" onClick={logout}>
        SignOut
      </Button>
    </header>
  );
}
