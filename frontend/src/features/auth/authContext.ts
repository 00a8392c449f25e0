import { createContext, useContext } from 'react';

export interface AuthContextValue {
  /** Credentials are stored, as last learnt. */
  isAuthenticated: boolean;
  /** The first question or a sign-in is open; the page shows `LoadingScreen`. */
  isLoading: boolean;
  /** Why the last sign-in failed, until the next one starts. */
  loginError?: unknown;
  login: () => void;
  logout: () => void;
}

export const AuthContext = createContext<AuthContextValue | null>(null);

/** The sign-in state and its two actions; only inside `AuthProvider`. */
export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used inside AuthProvider');
  return value;
}
