import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { lastRun } from '../test/runs';
import * as shell from './shell';

describe('shell: bound operations', () => {
  it.each<[string, () => Promise<unknown>, string, unknown[], unknown]>([
    ['isLoggedIn', shell.isLoggedIn, 'IsLoggedIn', [], true],
    ['getUserEmail', shell.getUserEmail, 'GetUserEmail', [], 'ada@example.com'],
    ['getMediaCount', shell.getMediaCount, 'GetMediaCount', [], 12_345],
    ['getBytesUsed', shell.getBytesUsed, 'GetBytesUsed', [], 2 ** 40],
    ['selectDirectory', shell.selectDirectory, 'SelectDirectory', [], '/home/ada/Photos'],
    ['login', shell.login, 'Login', [], undefined],
    ['logout', shell.logout, 'Logout', [], undefined],
    ['getPrune', shell.getPrune, 'GetPrune', [], false],
    ['setPrune', () => shell.setPrune(true), 'SetPrune', [true], undefined],
    ['startDownload', () => shell.startDownload('/dest'), 'StartDownload', ['/dest'], undefined],
    ['stopDownload', shell.stopDownload, 'StopDownload', [], undefined],
    ['getLastRun', shell.getLastRun, 'GetLastRun', [], lastRun()],
    ['getLastRun with no run yet', shell.getLastRun, 'GetLastRun', [], null],
    [
      'getLastRun with failures and members the page does not know',
      shell.getLastRun,
      'GetLastRun',
      [],
      { ...lastRun({ failures: [{ id: 'm1', path: 'a/b.jpg', reason: 'md5sum mismatch' }] }), transfers: 4 },
    ],
    ['openFolder', shell.openFolder, 'OpenFolder', [], undefined],
  ])('%s calls %s and passes its answer on', async (_, fn, name, args, answer) => {
    const bridge = installFakeBridge({ [name]: () => answer });
    await expect(fn()).resolves.toEqual(answer);
    expect(bridge.calls).toEqual([{ name, args }]);
  });

  it('passes a rejection on as the plain text the program sent', async () => {
    installFakeBridge({ Login: () => Promise.reject('invalid state') });
    await expect(shell.login()).rejects.toBe('invalid state');
  });

  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ['IsLoggedIn', shell.isLoggedIn, 'IsLoggedIn', 'yes'],
    ['GetMediaCount', shell.getMediaCount, 'GetMediaCount', '12'],
    ['GetBytesUsed', shell.getBytesUsed, 'GetBytesUsed', undefined],
    ['GetLastRun', shell.getLastRun, 'GetLastRun', undefined],
    ['GetLastRun', shell.getLastRun, 'GetLastRun', { ...lastRun(), outcome: 'paused' }],
    ['GetLastRun', shell.getLastRun, 'GetLastRun', { ...lastRun(), verifiedFiles: '12' }],
    ['GetLastRun', shell.getLastRun, 'GetLastRun', { ...lastRun(), rootFolder: undefined }],
    ['GetLastRun', shell.getLastRun, 'GetLastRun', { ...lastRun(), failures: [{ id: 'm1', path: 'x' }] }],
    ['GetUserEmail', shell.getUserEmail, 'GetUserEmail', null],
  ])('rejects a mistyped answer of %s', async (_, fn, name, answer) => {
    installFakeBridge({ [name]: () => answer });
    await expect(fn()).rejects.toMatch(new RegExp(`^${name} answered`));
  });

  it('rejects calls when there is no bridge', async () => {
    await expect(shell.isLoggedIn()).rejects.toBe('the program bridge is not available');
  });
});

describe('shell: events and services', () => {
  it('hands over "stats" records until unsubscribed', () => {
    const bridge = installFakeBridge();
    const seen: shell.StatusRecord[] = [];
    const stop = shell.onStats((r) => seen.push(r));
    const record = {
      stage: 'downloading',
      error: '',
      downloadedFiles: 1,
      totalFiles: 2,
      downloadedBytes: 3,
      totalBytes: 4,
      bytesPerSecond: 5,
      secondsLeft: 0.25,
    };
    bridge.emit([record]);
    stop();
    bridge.emit([record]);
    expect(seen).toEqual([record]);
    expect(bridge.listenerCount()).toBe(0);
  });

  it.each<[string, unknown, shell.StatusRecord]>([
    [
      'only a stage',
      { stage: 'preparing' },
      {
        stage: 'preparing',
        error: '',
        downloadedFiles: 0,
        totalFiles: 0,
        downloadedBytes: 0,
        totalBytes: 0,
        bytesPerSecond: 0,
      },
    ],
    [
      'no pace yet: a time left of null is none',
      { stage: 'downloading', totalBytes: 9, bytesPerSecond: 0, secondsLeft: null },
      {
        stage: 'downloading',
        error: '',
        downloadedFiles: 0,
        totalFiles: 0,
        downloadedBytes: 0,
        totalBytes: 9,
        bytesPerSecond: 0,
      },
    ],
    [
      'mistyped members',
      { stage: 'failed', error: null, downloadedFiles: '3', totalFiles: 5, downloadedBytes: NaN, totalBytes: 9 },
      {
        stage: 'failed',
        error: '',
        downloadedFiles: 0,
        totalFiles: 5,
        downloadedBytes: 0,
        totalBytes: 9,
        bytesPerSecond: 0,
      },
    ],
  ])('reads a record with %s, missing or mistyped members as empty', (_, raw, expected) => {
    expect(shell.toStatusRecord(raw)).toEqual(expected);
  });

  it.each([undefined, null, 'finished', {}, { stage: 7 }, { stage: '' }, { stage: 'Finished' }, { stage: 'paused' }])(
    'reads no record from %j: it names no known stage',
    (raw) => {
      expect(shell.toStatusRecord(raw)).toBeUndefined();
    },
  );

  it('skips a payload without a known stage, with a warning, and goes on with the next', () => {
    const bridge = installFakeBridge();
    const seen: shell.Stage[] = [];
    shell.onStats((r) => seen.push(r.stage));
    bridge.emit([{ stage: 'paused', totalFiles: 3 }, { stage: 'downloading' }]);
    expect(seen).toEqual(['downloading']);
    expect(bridge.logs).toEqual([
      { level: 'warning', message: 'skipped a stats record without a known stage: {"stage":"paused","totalFiles":3}' },
    ]);
  });

  it('cuts a long answer in the message of a mistyped one', async () => {
    installFakeBridge({ GetUserEmail: () => ['x'.repeat(500)] });
    await expect(shell.getUserEmail()).rejects.toBe(`GetUserEmail answered ["${'x'.repeat(198)}..., not a text`);
  });

  it('logs, colours the window and quits through the bridge', () => {
    const bridge = installFakeBridge();
    shell.log('error', 'failed to start download:"x"');
    shell.setBackgroundColour(245, 245, 245, 1);
    shell.quit();
    expect(bridge.logs).toEqual([{ level: 'error', message: 'failed to start download:"x"' }]);
    expect(bridge.setBackgroundColour).toHaveBeenCalledWith(245, 245, 245, 1);
    expect(bridge.quit).toHaveBeenCalledTimes(1);
  });
});
