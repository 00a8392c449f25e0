import { Button } from '../../components/Button';
import { GreenBackdrop } from '../../components/GreenBackdrop';
import { FailureMessage } from '../../components/FailureMessage';
import { failureText } from '../../lib/failureText';
import { useAuth } from './authContext';

/**
 * The signed-out window: the product's name, why the last sign-in failed if
 * it did, and the button that opens the browser sign-in.
 */
export function LoginScreen() {
  const { login, loginError } = useAuth();
  return (
    <GreenBackdrop>
      <div className="flex max-w-md flex-col items-center">
        <h1 className="mb-4 text-3xl font-semibold">Pixmora Exporter</h1>
        {loginError !== undefined && (
          <div className="mb-4 rounded-lg bg-white p-3 text-center text-sm text-danger" role="alert">
            <p className="font-bold">Sign-in failed</p>
            <FailureMessage failure={failureText(loginError)} fallback="The sign-in did not complete." />
          </div>
        )}
        <Button variant="neutral" onClick={login}>
          Login
        </Button>
      </div>
    </GreenBackdrop>
  );
}
