import { GreenBackdrop } from '../../components/GreenBackdrop';

/** Covers the window while the program answers a question about the session. */
export function LoadingScreen() {
  return (
    <GreenBackdrop>
      <span className="loading loading-spinner w-10" role="status" aria-label="Loading" />
    </GreenBackdrop>
  );
}
