import { describe, expect, it } from 'vitest';
import { authReducer, initialAuthState, type AuthAction, type AuthState } from './authState';

const S = (isAuthenticated: boolean, isLoading: boolean): AuthState => ({ isAuthenticated, isLoading });

describe('authReducer', () => {
  it('starts signed out, with the first question open', () => {
    expect(initialAuthState).toEqual(S(false, true));
  });

  it.each<[string, AuthState, AuthAction, AuthState]>([
    ['LOGIN_STARTED keeps a signed-out user signed out', S(false, false), { type: 'LOGIN_STARTED' }, S(false, true)],
    ['LOGIN_STARTED keeps a signed-in user signed in', S(true, false), { type: 'LOGIN_STARTED' }, S(true, true)],
    [
      'INITIALISED with stored credentials',
      S(false, true),
      { type: 'INITIALISED', isAuthenticated: true },
      S(true, false),
    ],
    ['INITIALISED without', S(true, true), { type: 'INITIALISED', isAuthenticated: false }, S(false, false)],
    ['LOGIN_SUCCESS', S(false, true), { type: 'LOGIN_SUCCESS' }, S(true, false)],
    [
      'LOGIN_FAILED leaves a signed-out user out',
      S(false, true),
      { type: 'LOGIN_FAILED', error: 'invalid state' },
      S(false, false),
    ],
    ['LOGIN_FAILED leaves a signed-in user in', S(true, true), { type: 'LOGIN_FAILED', error: 'x' }, S(true, false)],
    ['LOGOUT', S(true, true), { type: 'LOGOUT' }, S(false, false)],
    ['ERROR ends loading only', S(false, true), { type: 'ERROR', error: new Error('x') }, S(false, false)],
    ['ERROR keeps a signed-in user in', S(true, true), { type: 'ERROR', error: 'x' }, S(true, false)],
  ])('%s', (_, before, action, after) => {
    const state = authReducer(before, action);
    expect(state).toEqual(after);
    // Carried errors are never kept.
    expect(Object.keys(state).sort()).toEqual(['isAuthenticated', 'isLoading']);
  });

  it('ignores actions it does not know', () => {
    const state = S(true, false);
    expect(authReducer(state, { type: 'SOMETHING' } as unknown as AuthAction)).toBe(state);
  });
});
