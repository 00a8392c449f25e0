import { AuthProvider } from '../features/auth/AuthProvider';
import { useAuth } from '../features/auth/authContext';
import { LoginScreen } from '../features/auth/LoginScreen';
import { MainLayout } from './MainLayout';
import { PageErrorBoundary } from './PageErrorBoundary';

function Frame() {
  const { isAuthenticated } = useAuth();
  return (
    <PageErrorBoundary>
      <div id="app" className="h-screen">
        {isAuthenticated ? <MainLayout /> : <LoginScreen />}
      </div>
    </PageErrorBoundary>
  );
}

/** The whole page below the cache: the sign-in gate and, past it, the frame. */
export function App() {
  return (
    <AuthProvider>
      <Frame />
    </AuthProvider>
  );
}
