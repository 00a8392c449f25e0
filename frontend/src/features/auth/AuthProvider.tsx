import { useMemo, type ReactNode } from 'react';
import { AuthContext, type AuthContextValue } from './authContext';
import { LoadingScreen } from './LoadingScreen';
import { useLoginMutation, useLogoutMutation, useSession } from './session';

/**
 * The sign-in gate. Shows `LoadingScreen` instead of its children while the
 * first question about the session or a sign-in is open.
 */
export function AuthProvider({ children }: { children: ReactNode }) {
  const session = useSession();
  const { mutate: login, isPending: isSigningIn, error: loginError } = useLoginMutation();
  const { mutate: logout } = useLogoutMutation();

  const isAuthenticated = session.data === true;
  const isLoading = session.isPending || isSigningIn;
  const value = useMemo<AuthContextValue>(
    () => ({
      isAuthenticated,
      isLoading,
      loginError: loginError ?? undefined,
      login: () => login(),
      logout: () => logout(),
    }),
    [isAuthenticated, isLoading, loginError, login, logout],
  );

  return <AuthContext.Provider value={value}>{isLoading ? <LoadingScreen /> : children}</AuthContext.Provider>;
}
