import { Spinner } from '../../components/Spinner';
import { useUserEmail } from './useUserEmail';

/** The header's account line: the e-mail address, "Not available", or a spinner while it loads. */
export function UserIndicator() {
  const { data, isError } = useUserEmail();
  if (isError) return <span className="font-semibold text-error">Not available</span>;
  if (data) return <span className="font-semibold text-ink">{data}</span>;
  return <Spinner size="sm" />;
}
