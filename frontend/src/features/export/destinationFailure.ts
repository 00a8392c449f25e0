/**
 * Whether a failed run's message puts the blame on its destination: it names
 * the folder (gone, not writable, full, no longer the folder the run started
 * in, a folder below it that could not be made), says there was none, or
 * says its drive is too small for the export.
 * Those failures come back on Retry until the folder is fixed or changed.
 */
export function destinationIsTheCause(error: string, destination: string | undefined): boolean {
  if (error.startsWith('no destination directory')) return true;
  // Names the drive's mount point, which may be above the folder.
  if (error.startsWith('not enough free space:')) return true;
  if (!destination || destination === '/') return false;
  const trimmed = destination.replace(/\/+$/, '');
  let at = error.indexOf(trimmed);
  while (at !== -1) {
    const after = error.charAt(at + trimmed.length);
    // "/srv/photos" names "/srv/photos/..." too, but not "/srv/photos2".
    if (after === '' || after === '/' || after === ' ' || after === ':' || after === '"') return true;
    at = error.indexOf(trimmed, at + 1);
  }
  return false;
}
