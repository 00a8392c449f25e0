import { useCallback, useEffect, useMemo, useReducer, useRef, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import * as shell from '../../shell';
import { AuthContext, type AuthContextValue } from './authContext';
import { authReducer, initialAuthState } from './authState';
import { LoadingScreen } from './LoadingScreen';

/**
 * The sign-in gate. Asks the program once per page load whether credentials
 * are stored, and shows `LoadingScreen` instead of its children whenever a
 * question (the first check, a sign-in) is open.
 */
export function AuthProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(authReducer, initialAuthState);
  const queryClient = useQueryClient();
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    shell.isLoggedIn().then(
      (isAuthenticated) => dispatch({ type: 'INITIALISED', isAuthenticated }),
      (error: unknown) => dispatch({ type: 'ERROR', error }),
    );
  }, []);

  useEffect(() => {
    shell.log('info', JSON.stringify({ isAuthenticated: state.isAuthenticated, isLoading: state.isLoading }));
  });

  const login = useCallback(async () => {
    dispatch({ type: 'LOGIN_STARTED' });
    try {
      await shell.login();
      dispatch({ type: 'LOGIN_SUCCESS' });
    } catch (error) {
      shell.log('error', String(error));
      dispatch({ type: 'LOGIN_FAILED', error });
    }
  }, []);

  const logout = useCallback(async () => {
    dispatch({ type: 'LOGOUT' });
    queryClient.clear();
    try {
      await shell.logout();
    } catch (error) {
      shell.log('error', String(error));
    }
  }, [queryClient]);

  const value = useMemo<AuthContextValue>(() => ({ ...state, login, logout }), [state, login, logout]);

  return <AuthContext.Provider value={value}>{state.isLoading ? <LoadingScreen /> : children}</AuthContext.Provider>;
}
