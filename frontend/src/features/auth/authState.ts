/** The sign-in gate's state: whether credentials are stored, and whether a question is open. */
export interface AuthState {
  isAuthenticated: boolean;
  isLoading: boolean;
}

export type AuthAction =
  | { type: 'LOGIN_STARTED' }
  | { type: 'INITIALISED'; isAuthenticated: boolean }
  | { type: 'LOGIN_SUCCESS' }
  | { type: 'LOGIN_FAILED'; error: unknown }
  | { type: 'LOGOUT' }
  | { type: 'ERROR'; error: unknown };

export const initialAuthState: AuthState = { isAuthenticated: false, isLoading: true };

/** Errors carried by actions are only logged by the caller; the state never keeps them. */
export function authReducer(state: AuthState, action: AuthAction): AuthState {
  switch (action.type) {
    case 'LOGIN_STARTED':
      return { ...state, isLoading: true };
    case 'INITIALISED':
      return { isAuthenticated: action.isAuthenticated, isLoading: false };
    case 'LOGIN_SUCCESS':
      return { isAuthenticated: true, isLoading: false };
    case 'LOGIN_FAILED':
    case 'ERROR':
      return { ...state, isLoading: false };
    case 'LOGOUT':
      return { isAuthenticated: false, isLoading: false };
    default:
      return state;
  }
}
