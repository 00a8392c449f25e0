/**
 * A failure of the program in plain words, with its technical text kept for
 * a details line.
 *
 * The program's error texts name the request and the low-level cause
 * ("POST \"http://...\": Failed to connect to ... Couldn't connect to
 * server"); the user needs to know what to do. Each known cause is found by
 * the words the program and its HTTP library always use for it.
 */
export interface FailureText {
  /** What went wrong and what to do, or absent when the cause is not one the page knows. */
  plain?: string;
  /** The program's own text, as it came. */
  details: string;
}

/** Plain words for a cause: a fixed text, or one made from what the pattern matched. */
type Plain = string | ((match: RegExpExecArray) => string);

const CAUSES: [RegExp, Plain][] = [
  [
    /not enough free space: needs (.+?), (.+?) free on (.+)$/,
    (match) =>
      `Not enough free space: the export still needs ${match[1]}, and ${match[2]} is free on ${match[3]}. ` +
      'Free some space there or choose another folder, then retry.',
  ],
  [/invalid_client/, "The service refused this program's sign-in (check PIXMORA_CLIENT_SECRET)."],
  [
    /no OAuth client secret is configured/,
    'This program has no sign-in secret to offer the service (set PIXMORA_CLIENT_SECRET).',
  ],
  [
    /^invalid auth$|invalid auth$|invalid_grant/,
    'The service no longer accepts your sign-in. Sign out, then sign in again.',
  ],
  [/access_denied/, 'The sign-in was declined in the browser.'],
  [/^invalid state$/, "The browser's answer did not belong to this sign-in. Try again."],
  [
    /no redirect port to listen on|Address already in use/,
    "Could not wait for the browser's answer: another program holds the ports this one listens on.",
  ],
  [/certificate/i, 'Could not reach the service safely: its certificate is not trusted.'],
  [
    /Couldn't connect|Could not connect|Failed to connect|Connection refused|Could not resolve|Couldn't resolve|no connection within|nothing received for|Network is unreachable|Connection reset|Empty reply|Recv failure|Send failure/,
    'Could not reach the service. Check the internet connection, then try again.',
  ],
  [/unexpected status code: 429/, 'The service is busy. Try again in a few minutes.'],
  [/unexpected status code: 5\d\d/, 'The service is having trouble. Try again in a few minutes.'],
];

/** The plain words for a rejected call (the program's text) or a thrown error. */
export function failureText(error: unknown): FailureText {
  const details =
    typeof error === 'string'
      ? error
      : error instanceof Error
        ? error.message
        : typeof error === 'object' && error !== null && 'message' in error && typeof error.message === 'string'
          ? error.message
          : String(error);
  for (const [pattern, plain] of CAUSES) {
    const match = pattern.exec(details);
    if (match) return { plain: typeof plain === 'string' ? plain : plain(match), details };
  }
  return { details };
}
