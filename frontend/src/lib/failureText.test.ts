import { describe, expect, it } from 'vitest';
import { failureText } from './failureText';

describe('failureText', () => {
  it.each<[string, string]>([
    [
      'unexpected response: {"error":"invalid_client"}',
      "The service refused this program's sign-in (check PIXMORA_CLIENT_SECRET).",
    ],
    [
      'cannot sign in: no OAuth client secret is configured (set PIXMORA_CLIENT_SECRET)',
      'This program has no sign-in secret to offer the service (set PIXMORA_CLIENT_SECRET).',
    ],
    ['invalid auth', 'The service no longer accepts your sign-in. Sign out, then sign in again.'],
    [
      'could not download media: invalid auth',
      'The service no longer accepts your sign-in. Sign out, then sign in again.',
    ],
    ['invalid state', "The browser's answer did not belong to this sign-in. Try again."],
    [
      'no redirect port to listen on',
      "Could not wait for the browser's answer: another program holds the ports this one listens on.",
    ],
    [
      'failed to post code: POST "http://127.0.0.1:9/token": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
      'Could not reach the service. Check the internet connection, then try again.',
    ],
    [
      'GET "https://api.pixmora.example/my/quota": Could not resolve host: api.pixmora.example',
      'Could not reach the service. Check the internet connection, then try again.',
    ],
    [
      'GET "https://api.pixmora.example/my/quota": no connection within 30 s',
      'Could not reach the service. Check the internet connection, then try again.',
    ],
    [
      'GET "https://api.pixmora.example/my/quota": the certificate of api.pixmora.example is not trusted',
      'Could not reach the service safely: its certificate is not trusted.',
    ],
    ['unexpected status code: 503 Service Unavailable', 'The service is having trouble. Try again in a few minutes.'],
    ['unexpected status code: 429 Too Many Requests', 'The service is busy. Try again in a few minutes.'],
    [
      'not enough free space: needs 120 GB, 80.1 GB free on /media/usb',
      'Not enough free space: the export still needs 120 GB, and 80.1 GB is free on /media/usb. ' +
        'Free some space there or choose another folder, then retry.',
    ],
  ])('%j reads %j, keeping the text as details', (text, plain) => {
    expect(failureText(text)).toEqual({ plain, details: text });
  });

  it.each<[unknown, string]>([
    ['database is locked', 'database is locked'],
    [new Error('boom'), 'boom'],
    [{ message: 'from a record' }, 'from a record'],
    [42, '42'],
  ])('a cause it does not know has details only: %j', (error, details) => {
    expect(failureText(error)).toEqual({ details });
  });
});
