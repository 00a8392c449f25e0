/**
 * The text of a rejected bridge call or a thrown error.
 *
 * Anything with a string `message` (an Error, for one) gives that message.
 * Everything else is shown as JSON, so a rejected call, whose value is the
 * program's error text as a plain string, reads as that text in double
 * quotes. An absent value gives the empty text; a value that cannot be turned
 * into JSON (a cycle, a bigint) falls back to its plain text form.
 */
export function errorMessage(value: unknown): string {
  if (typeof value === 'object' && value !== null && 'message' in value) {
    const { message } = value;
    if (typeof message === 'string') return message;
  }
  try {
    return JSON.stringify(value) ?? '';
  } catch {
    return String(value);
  }
}
