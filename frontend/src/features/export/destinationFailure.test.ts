import { describe, expect, it } from 'vitest';
import { destinationIsTheCause } from './destinationFailure';

describe('destinationIsTheCause', () => {
  it.each<[string, string | undefined, boolean]>([
    ['could not start the export: the destination /srv/photos does not exist', '/srv/photos', true],
    ['failed to download: the destination /srv/photos is gone', '/srv/photos/', true],
    ['failed to download: cannot write into /srv/photos: Permission denied', '/srv/photos', true],
    ['failed to download: the disk holding /srv/photos is full', '/srv/photos', true],
    [
      'failed to download: could not create directory: mkdir /srv/photos/Pixmora Download a@b.c/x: Read-only file system',
      '/srv/photos',
      true,
    ],
    ['could not start the export: open "/srv/photos": Permission denied', '/srv/photos', true],
    ['no destination directory: choose a directory to export into', undefined, true],
    ['not enough free space: needs 2.10 MB, 1.05 MB free on /media/usb', '/media/usb/photos', true],
    ['the destination /srv/photos2 is gone', '/srv/photos', false],
    ['could not fetch media count from api: unexpected status code: 503', '/srv/photos', false],
    ['failed to download: invalid auth', '/', false],
    ['the destination /srv/photos is gone', undefined, false],
  ])('%j with %j: %s', (error, destination, expected) => {
    expect(destinationIsTheCause(error, destination)).toBe(expected);
  });
});
