import { Button } from '../../components/Button';
import { GreenBackdrop } from '../../components/GreenBackdrop';
import { useAuth } from './authContext';

/** The signed-out window: the product's name and the button that opens the browser sign-in. */
export function LoginScreen() {
  const { login } = useAuth();
  return (
    <GreenBackdrop>
      <div className="flex flex-col items-center">
        <h1 className="mb-4 text-3xl font-semibold">Pixmora Exporter</h1>
        <Button variant="neutral" onClick={login}>
          Login
        </Button>
      </div>
    </GreenBackdrop>
  );
}
