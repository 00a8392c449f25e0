// The whole page in Chromium with a scripted bridge: the built dist/ served
// on loopback, a 512 x 768 window, one scenario per fresh browser context.
// Screenshots of every screen go to test-results/. Exits non-zero on failure.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { serve } from './server.mjs';
import { installBridge } from './bridge.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const dist = join(root, 'dist');
const shots = join(root, 'test-results');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

function newestMtime(path) {
  const s = statSync(path);
  if (!s.isDirectory()) return s.mtimeMs;
  return Math.max(s.mtimeMs, ...readdirSync(path).map((name) => newestMtime(join(path, name))));
}

function buildIfNeeded() {
  const built = join(dist, 'index.html');
  const sources = ['src', 'index.html', 'vite.config.ts', 'package.json'].map((p) => join(root, p));
  if (existsSync(built) && statSync(built).mtimeMs >= Math.max(...sources.map(newestMtime))) return;
  console.log('e2e: building the page');
  execFileSync('npm', ['run', 'build'], { cwd: root, stdio: 'inherit' });
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let browser;
let server;

/** A fresh context and page with the scripted bridge, the page not yet loaded. */
async function openPage(bridgeConfig, { clock } = {}) {
  // Reduced motion stops the bar's transitions, so pictures show where it ends.
  const context = await browser.newContext({
    viewport: { width: 512, height: 768 },
    locale: 'en-US',
    reducedMotion: 'reduce',
    // Calendar days on the screens are the user's local ones.
    timezoneId: 'UTC',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`);
  });
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(server.url) && !url.startsWith('data:')) problems.push(`left the page: ${url}`);
  });
  if (clock) await page.clock.install({ time: clock });
  await page.addInitScript(installBridge, bridgeConfig);
  return { context, page, problems };
}

const bridge = (page) => ({
  release: (name) => page.evaluate((n) => window.__bridge.release(n), name),
  hold: (name) => page.evaluate((n) => window.__bridge.hold(n), name),
  fail: (name, text) => page.evaluate(([n, t]) => window.__bridge.fail(n, t), [name, text]),
  succeed: (name) => page.evaluate((n) => window.__bridge.succeed(n), name),
  setLastRun: (run) => page.evaluate((r) => window.__bridge.setLastRun(r), run),
  emit: (records) => page.evaluate((r) => window.__bridge.emit('stats', r), records),
  calls: () => page.evaluate(() => window.__bridge.calls),
  callNames: () => page.evaluate(() => window.__bridge.callNames()),
  logs: () => page.evaluate(() => window.__bridge.logs),
  errorLogs: () => page.evaluate(() => window.__bridge.logs.filter((l) => l.level === 'error')),
  colours: () => page.evaluate(() => window.__bridge.colours),
  quits: () => page.evaluate(() => window.__bridge.quits()),
  listeners: () => page.evaluate(() => window.__bridge.listenerCount('stats')),
});

/**
 * Runs axe-core over the page as it stands and fails on any serious or
 * critical finding, naming the rule and the elements it found.
 */
async function checkAccessibility(page, name) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  const findings = await page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map(
        (v) =>
          `${v.impact} ${v.id}: ${v.help}\n${v.nodes.map((n) => `    ${n.target.join(' ')}: ${n.failureSummary}`).join('\n')}`,
      );
  });
  assert.deepEqual(findings, [], `axe-core on ${name}:\n${findings.join('\n')}`);
}

/** A picture of the screen as it stands, then the accessibility check of the same screen. */
async function shot(page, name) {
  // Transitions are finished at once, so a picture never catches one half-way.
  await page.screenshot({ path: join(shots, `${name}.png`), animations: 'disabled' });
  await checkAccessibility(page, name);
}

const count = (names, name) => names.filter((n) => n === name).length;

async function waitForCalls(page, name, n) {
  await page.waitForFunction(([op, k]) => window.__bridge.callNames().filter((x) => x === op).length >= k, [name, n]);
}

const record = (stage, downloadedFiles, totalFiles, downloadedBytes, totalBytes, error = '') => ({
  stage,
  error,
  downloadedFiles,
  totalFiles,
  downloadedBytes,
  totalBytes,
});

// 15 Dec 2026, 12:00 UTC: a finished run of 12,345 files, 100 of them downloaded, which took 2m 3s.
const RUN_START = Date.UTC(2026, 11, 15, 12, 0, 0);
const lastRun = (over = {}) => ({
  startedAt: RUN_START,
  endedAt: RUN_START + 123_000,
  outcome: 'finished',
  error: '',
  destination: '/home/ada/Pictures',
  rootFolder: '/home/ada/Pictures/Pixmora Download ada.lovelace@example.com',
  listedFiles: 12_345,
  listedBytes: 12_000_000_000,
  exportedFiles: 100,
  exportedBytes: 97_000_000,
  presentFiles: 12_245,
  presentBytes: 11_903_000_000,
  failedFiles: 0,
  notFoundFiles: 0,
  verifiedFiles: 12_345,
  unverifiableFiles: 0,
  failures: [],
  ...over,
});

/** The focused element's accessible text, and whether the browser draws its focus ring. */
async function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return { name: '', ring: false };
    const style = getComputedStyle(element);
    const ring =
      element.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    // A form control is named by its label, as a screen reader names it.
    const label = element.labels?.[0]?.textContent;
    return { name: (element.getAttribute('aria-label') ?? label ?? element.textContent ?? '').trim(), ring };
  });
}

/** Presses Tab until the element named `name` has the focus, at most `limit` times; asserts its ring shows. */
async function tabTo(page, name, limit = 6) {
  const seen = [];
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    seen.push(now.name);
    if (now.name === name) {
      assert.ok(now.ring, `the focus ring shows on ${name}`);
      return seen;
    }
  }
  throw new Error(`Tab never reached ${name}: ${JSON.stringify(seen)}`);
}

const text = (page, t) => page.getByText(t, { exact: true });
const button = (page, name) => page.getByRole('button', { name, exact: true });

// ---------------------------------------------------------------------------

const scenarios = [];
const scenario = (name, fn) => scenarios.push({ name, fn });

scenario('signed out: sign in, choose a folder, export, finish, close', async () => {
  const folder = '/home/ada/Pictures/Pixmora export';
  const { context, page, problems } = await openPage({
    loggedIn: false,
    email: 'ada.lovelace@example.com',
    bytesUsed: 12_345_678_901,
    mediaCount: 12_345,
    directories: [folder],
    hold: ['IsLoggedIn', 'Login', 'GetBytesUsed', 'GetMediaCount'],
  });
  const b = bridge(page);

  // Splash: hold the script back to see what shows while it loads.
  let releaseScript;
  const scriptHeld = new Promise((r) => (releaseScript = r));
  await page.route('**/assets/index.js', async (route) => {
    await scriptHeld;
    await route.continue();
  });
  await page.goto(server.url, { waitUntil: 'commit' });
  await page.locator('#splash svg').waitFor();
  await page.evaluate(() => document.fonts.ready);
  await shot(page, '01-splash');
  releaseScript();

  // First question open: the loading screen.
  await page.getByRole('status', { name: 'Loading' }).waitFor();
  assert.equal(await page.locator('#splash').count(), 0, 'splash removed once the script runs');
  await shot(page, '02-loading');
  await b.release('IsLoggedIn');

  await button(page, 'Login').waitFor();
  await text(page, 'Pixmora Exporter').waitFor();
  await shot(page, '03-login');
  assert.deepEqual(await b.callNames(), ['IsLoggedIn'], 'signed out start asks nothing else');

  await button(page, 'Login').click();
  await page.getByRole('status', { name: 'Loading' }).waitFor();
  assert.equal(await button(page, 'Login').count(), 0);
  await b.release('Login');

  await text(page, 'ada.lovelace@example.com').waitFor();
  await page.getByRole('status', { name: 'Loading account usage' }).waitFor();
  assert.deepEqual(await b.colours(), [[245, 245, 245, 1]]);
  await shot(page, '04-account-loading');

  await b.release('GetBytesUsed');
  await b.release('GetMediaCount');
  await text(page, 'Using 12.3 GB').waitFor();
  await text(page, '12,345 files').waitFor();
  await text(page, 'Not Selected').waitFor();
  assert.ok(await button(page, 'Start Download').isDisabled(), 'start needs a destination');
  await shot(page, '05-setup');

  await button(page, 'Select').click();
  await text(page, folder).waitFor();
  await button(page, 'Change').waitFor();
  assert.ok(await button(page, 'Start Download').isEnabled());
  await shot(page, '06-setup-chosen');

  await button(page, 'Start Download').click();
  await text(page, 'Preparing...').waitFor();
  const start = (await b.calls()).find((c) => c.name === 'StartDownload');
  assert.deepEqual(start.args, [folder]);
  assert.equal(await page.locator('progress:not([value])').count(), 1, 'moving bar while preparing');
  await shot(page, '07-preparing');

  // The listing: one record per media, delivered in bursts.
  const listing = Array.from({ length: 12_345 }, (_, i) => record('preparing', i + 1, 12_345, 0, 0));
  await b.emit(listing.slice(0, 6000));
  await b.emit(listing.slice(6000));
  await text(page, 'Preparing...').waitFor();
  assert.equal(await page.getByText(/ \/ /).count(), 0, 'no figures while preparing');
  await text(page, '12,345 of 12,345 files listed').waitFor();

  const t0 = Date.parse('2030-03-01T10:00:00Z');
  await page.clock.setFixedTime(t0);
  await b.emit([record('downloading', 0, 12_345, 0, 12_000_000_000)]);
  await text(page, 'Downloading').waitFor();
  assert.equal(await page.getByText(/remaining|\/s$/).count(), 0, 'no speed before any time has passed');
  assert.equal(await page.locator('progress[value="0"]').count(), 1, 'empty bar');
  await shot(page, '08-downloading-start');

  // Forty seconds later a third of the bytes are done; the program gives the
  // pace and the time left: 100 MB/s, 80 s to go.
  await page.clock.setFixedTime(t0 + 40_000);
  const burst = Array.from({ length: 500 }, (_, i) => {
    const done = 4_000_000_000 - (499 - i) * 1000;
    return {
      ...record('downloading', 4115 - 499 + i, 12_345, done, 12_000_000_000),
      bytesPerSecond: 100_000_000,
      secondsLeft: (12_000_000_000 - done) / 100_000_000,
    };
  });
  await b.emit(burst);
  await text(page, '4 GB / 12 GB (33%)').waitFor();
  await text(page, '100 MB/s').waitFor();
  await text(page, '1m 20s remaining').waitFor();
  await text(page, '4,115 of 12,345 files').waitFor();
  await shot(page, '09-downloading');

  await b.setLastRun(lastRun());
  await b.emit([record('finished', 12_345, 12_345, 12_000_000_000, 12_000_000_000)]);
  await text(page, 'Finished').waitFor();
  // The headline tells what this run downloaded, as the details below it.
  await text(page, 'Downloaded 97 MB in 100 files').waitFor();
  await shot(page, '10-finished');

  // A click beside the button in its row closes, as does the button; once each.
  const row = await page.getByTestId('close-row').boundingBox();
  await page.mouse.click(row.x + 10, row.y + row.height / 2);
  assert.equal(await b.quits(), 1);
  await button(page, 'Close').click();
  assert.equal(await b.quits(), 2);

  assert.deepEqual(problems, []);
  await context.close();
});

scenario('a failed run, Retry, then sign out and in again', async () => {
  const folder = '/srv/backup/photos';
  const { context, page, problems } = await openPage({
    loggedIn: true,
    email: 'grace@example.com',
    bytesUsed: 3_000_000,
    mediaCount: 3,
    directories: [folder],
  });
  const b = bridge(page);
  await page.goto(server.url);
  await text(page, 'Using 3 MB').waitFor();
  await text(page, '3 files').waitFor();

  await button(page, 'Select').click();
  await text(page, folder).waitFor();
  await button(page, 'Start Download').click();
  await b.emit([record('preparing', 1, 3, 0, 0), record('preparing', 2, 3, 0, 0), record('preparing', 3, 3, 0, 0)]);
  await b.emit([record('downloading', 0, 3, 0, 3_000_000), record('downloading', 1, 3, 1_000_000, 3_000_000)]);
  const message = 'failed to download: unexpected status code: 500 Internal Server Error';
  await b.emit([record('failed', 0, 0, 0, 0, message)]);
  await text(page, 'Error').waitFor();
  // The cause in plain words, the program's text below it.
  await text(page, 'The service is having trouble. Try again in a few minutes.').waitFor();
  await text(page, `Details: ${message}`).waitFor();
  await shot(page, '11-failed');

  // Retry stops the old run (the setup screen shows meanwhile), then starts again.
  await b.hold('StopDownload');
  await button(page, 'Retry').click();
  await button(page, 'Start Download').waitFor();
  await b.release('StopDownload');
  await text(page, 'Preparing...').waitFor();
  // The account screen that shows meanwhile asks for the last run; only the run's calls count here.
  const tail = (await b.calls()).filter((c) => c.name.endsWith('Download')).slice(-2);
  assert.deepEqual(tail, [
    { name: 'StopDownload', args: [] },
    { name: 'StartDownload', args: [folder] },
  ]);

  await b.emit([record('failed', 0, 0, 0, 0, '')]);
  await text(page, 'Unexpected error').waitFor();
  await shot(page, '12-failed-unexpected');

  // Sign out: the sign-in screen at once, the run's subscription ended.
  await button(page, 'SignOut').click();
  await button(page, 'Login').waitFor();
  await waitForCalls(page, 'Logout', 1);
  assert.equal(await b.listeners(), 0);

  await button(page, 'Login').click();
  await text(page, 'grace@example.com').waitFor();
  await text(page, 'Using 3 MB').waitFor();
  await text(page, 'Not Selected').waitFor();
  assert.ok(await button(page, 'Start Download').isDisabled());
  const names = await b.callNames();
  for (const op of ['GetUserEmail', 'GetBytesUsed', 'GetMediaCount']) {
    assert.equal(count(names, op), 2, `${op} asked again after signing in again`);
  }
  await shot(page, '13-signed-in-again');

  assert.deepEqual(problems, []);
  await context.close();
});

scenario('usage that fails at once with its cause, then Retry; a cancelled chooser keeps the folder', async () => {
  const { context, page, problems } = await openPage(
    {
      loggedIn: true,
      bytesUsed: 0,
      mediaCount: 0,
      directories: ['/tmp/first', ''],
      failing: { GetMediaCount: 'unexpected status code: 503 Service Unavailable', GetUserEmail: 'database is locked' },
    },
    { clock: Date.parse('2030-03-01T09:00:00Z') },
  );
  const b = bridge(page);
  await page.goto(server.url);
  // The usage's error row at the first failure, with its cause; the address
  // is asked again three times, 1 s, 2 s and 4 s apart.
  await text(page, 'Failed while trying to fetch account status.').waitFor();
  await text(page, 'The service is having trouble. Try again in a few minutes.').waitFor();
  await text(page, 'Details: unexpected status code: 503 Service Unavailable').waitFor();
  for (const [wait, attempts] of [
    [1000, 2],
    [2000, 3],
    [4000, 4],
  ]) {
    await waitForCalls(page, 'GetUserEmail', attempts - 1);
    await page.clock.fastForward(wait);
    await waitForCalls(page, 'GetUserEmail', attempts);
  }
  await text(page, 'Not available').waitFor();
  assert.equal(count(await b.callNames(), 'GetMediaCount'), 1);
  const usageErrors = (await b.errorLogs()).filter((l) => l.message.startsWith('account usage: '));
  assert.deepEqual(usageErrors, [
    { level: 'error', message: 'account usage: "unexpected status code: 503 Service Unavailable"' },
  ]);
  await shot(page, '14-usage-error');

  await b.succeed('GetMediaCount');
  await button(page, 'Retry').click();
  await text(page, 'Using 0 GB').waitFor();
  await text(page, '0 files').waitFor();

  await button(page, 'Select').click();
  await text(page, '/tmp/first').waitFor();
  await button(page, 'Change').click();
  await waitForCalls(page, 'SelectDirectory', 2);
  await text(page, '/tmp/first').waitFor();
  assert.ok(await button(page, 'Start Download').isEnabled());
  await shot(page, '15-cancelled-chooser');

  assert.deepEqual(problems, []);
  await context.close();
});

scenario('a web view whose language is "C", as WebKitGTK reports under LANG=C.UTF-8', async () => {
  const folder = '/home/ada/export';
  const { context, page, problems } = await openPage({
    loggedIn: true,
    email: 'ada.lovelace@example.com',
    bytesUsed: 6_536_991,
    mediaCount: 12_345,
    directories: [folder],
  });
  await page.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'language', { get: () => 'C', configurable: true });
  });
  const b = bridge(page);
  await page.goto(server.url);
  await text(page, 'Using 6.54 MB').waitFor();
  await text(page, '12,345 files').waitFor();

  // The export's figures go through the same formatters.
  await button(page, 'Select').click();
  await text(page, folder).waitFor();
  await button(page, 'Start Download').click();
  await b.emit([record('downloading', 4115, 12_345, 4_000_000_000, 12_000_000_000)]);
  await text(page, '4 GB / 12 GB (33%)').waitFor();
  await b.setLastRun(lastRun());
  await b.emit([record('finished', 12_345, 12_345, 12_000_000_000, 12_000_000_000)]);
  await text(page, 'Downloaded 97 MB in 100 files').waitFor();

  assert.deepEqual(await b.errorLogs(), []);
  assert.deepEqual(problems, []);
  await context.close();
});

scenario('the last export, Stop, and a finished run with failed files and its details', async () => {
  const folder = '/home/ada/Pictures';
  const { context, page, problems } = await openPage({
    loggedIn: true,
    email: 'ada.lovelace@example.com',
    bytesUsed: 12_000_000_000,
    mediaCount: 12_345,
    directories: [folder],
    lastRun: lastRun(),
  });
  const b = bridge(page);
  await page.goto(server.url);
  await text(page, 'Last export: 15 Dec 2026, 12,345 files, all verified').waitFor();
  await text(page, 'Using 12 GB').waitFor();
  await shot(page, '17-setup-last-export');

  await button(page, 'Select').click();
  await text(page, folder).waitFor();
  await button(page, 'Start Download').click();
  await b.emit([record('downloading', 0, 12_345, 0, 12_000_000_000)]);
  await b.emit([record('downloading', 1234, 12_345, 1_200_000_000, 12_000_000_000)]);
  await text(page, '1,234 of 12,345 files').waitFor();
  const bar = page.getByRole('progressbar', { name: 'Export progress' });
  assert.equal(await bar.getAttribute('aria-valuenow'), '10');
  assert.equal(await bar.getAttribute('aria-valuetext'), '1.2 GB / 12 GB (10%)');

  // Stop: "Stopping..." until the program takes it, which tells "stopped"
  // with the last counts; Back shows the stopped run on the account screen.
  await b.setLastRun(
    lastRun({ outcome: 'stopped', endedAt: RUN_START + 60_000, exportedFiles: 1234, presentFiles: 0 }),
  );
  await b.hold('StopDownload');
  await button(page, 'Stop').click();
  await page.getByRole('heading', { name: 'Stopping...' }).waitFor();
  assert.ok(await button(page, 'Stop').isDisabled());
  await shot(page, '18a-stopping');
  await b.emit([record('stopped', 1234, 12_345, 1_200_000_000, 12_000_000_000)]);
  await b.release('StopDownload');
  await page.getByRole('heading', { name: 'Stopped' }).waitFor();
  await text(page, '1,234 of 12,345 files').waitFor();
  assert.equal((await focused(page)).name, 'Stopped');
  await shot(page, '18-stopped');
  await button(page, 'Back').click();
  await text(page, 'Last export: 15 Dec 2026, stopped with 1,234 of 12,345 files on disk').waitFor();
  assert.ok(await button(page, 'Start Download').isEnabled(), 'the export can carry on');
  await shot(page, '18b-stopped-last-export');

  // Carry on; five files fail.
  await button(page, 'Start Download').click();
  await text(page, 'Preparing...').waitFor();
  const failures = Array.from({ length: 5 }, (_, i) => ({
    id: `m${i + 1}`,
    path: `2019/Summer holidays in the Lake District/IMG_${4000 + i}.jpg`,
    reason:
      i === 0
        ? 'md5sum mismatch: 0cc175b9c0f1b6a831c399e269772661 != 92eb5ffee6ae2fec3ad71c777531578f'
        : 'failed to download: unexpected status code: 403 Forbidden',
  }));
  const error = '5 files could not be downloaded';
  await b.setLastRun(
    lastRun({
      exportedFiles: 11_106,
      exportedBytes: 11_100_000_000,
      presentFiles: 1234,
      presentBytes: 895_000_000,
      failedFiles: 5,
      verifiedFiles: 12_340,
      notFoundFiles: 2,
      failures,
      error,
    }),
  );
  await b.emit([record('finished', 12_340, 12_345, 11_995_000_000, 12_000_000_000, error)]);
  await text(page, 'Finished').waitFor();
  await text(page, error).waitFor();
  await page.getByRole('region', { name: '5 files not downloaded' }).waitFor();
  await text(page, 'All 12,340 files verified').waitFor();
  await text(page, '11,106 files, 11.1 GB').waitFor();
  await text(page, '2m 3s').waitFor();
  await text(page, 'No longer at the service').waitFor();
  await text(page, 'Could not be downloaded').waitFor();
  assert.equal(await page.getByRole('listitem').count(), 5);
  await shot(page, '19-finished-failures');

  // From the keyboard: the focus is on the heading; Tab reaches the list, whose arrows scroll it.
  assert.equal((await focused(page)).name, 'Finished');
  await tabTo(page, '5 files not downloaded', 1);
  const list = page.getByRole('region', { name: '5 files not downloaded' });
  assert.equal(await list.evaluate((e) => e.scrollTop), 0);
  await page.keyboard.press('End');
  // The browser scrolls on its own time after the key.
  await page.waitForFunction(() => {
    const e = document.activeElement;
    return e && e.scrollTop > 0 && e.scrollTop + e.clientHeight >= e.scrollHeight - 1;
  });
  await shot(page, '19b-failures-focused');
  await tabTo(page, 'Open folder', 1);

  await button(page, 'Open folder').click();
  await waitForCalls(page, 'OpenFolder', 1);
  assert.equal(await b.quits(), 0, 'Open folder does not close the program');

  // A refused launch is said under the folder.
  await b.fail('OpenFolder', 'cannot open the folder: no file manager is installed');
  await button(page, 'Open folder').click();
  await page
    .getByRole('alert')
    .filter({ hasText: 'Could not open the folder: cannot open the folder: no file manager is installed' })
    .waitFor();
  await shot(page, '20-open-folder-refused');

  assert.deepEqual(problems, []);
  await context.close();
});

scenario('a finished run, all verified, and one with files the service gave no MD5 for', async () => {
  const { context, page, problems } = await openPage({
    loggedIn: true,
    email: 'ada.lovelace@example.com',
    bytesUsed: 12_000_000_000,
    mediaCount: 12_345,
    directories: ['/home/ada/Pictures', '/home/ada/Pictures'],
  });
  const b = bridge(page);
  await page.goto(server.url);
  await text(page, 'Using 12 GB').waitFor();
  assert.equal(await page.getByTestId('last-run').count(), 0, 'no line before any export');

  await button(page, 'Select').click();
  await button(page, 'Start Download').click();
  // Some files moved on disk, some removed at the service and kept aside.
  const removedInto = '/home/ada/Pictures/Pixmora Removed ada.lovelace@example.com/2026-12-15';
  await b.setLastRun(lastRun({ movedFiles: 3, removedFiles: 2, prunedFiles: 2, prunedInto: removedInto }));
  await b.hold('GetLastRun');
  await b.emit([record('finished', 12_345, 12_345, 12_000_000_000, 12_000_000_000)]);
  await page.getByRole('status', { name: "Loading the run's details" }).waitFor();
  await shot(page, '21a-finished-loading');
  await b.release('GetLastRun');
  await text(page, 'All 12,345 files verified').waitFor();
  await text(page, 'Downloaded 97 MB in 100 files').waitFor();
  await text(page, `100 new, 3 moved, 2 removed at Pixmora, kept in ${removedInto}`).waitFor();
  assert.equal(await page.getByRole('region').count(), 0, 'no list without failures');
  await shot(page, '21-finished-verified');

  // Signing out and in again starts afresh; the next run's check meets files without an MD5.
  await button(page, 'SignOut').click();
  await button(page, 'Login').click();
  await text(page, 'Last export: 15 Dec 2026, 12,345 files, all verified').waitFor();
  await button(page, 'Select').click();
  await button(page, 'Start Download').click();
  await b.setLastRun(lastRun({ verifiedFiles: 12_300, unverifiableFiles: 45 }));
  await b.emit([record('finished', 12_345, 12_345, 12_000_000_000, 12_000_000_000)]);
  await text(page, '12,300 of 12,345 files verified; 45 could not be checked: the service gave no MD5').waitFor();
  await shot(page, '22-finished-unverifiable');

  assert.deepEqual(problems, []);
  await context.close();
});

scenario('the keyboard alone: sign in, choose, start, stop, start again, open the folder, close', async () => {
  const folder = '/home/ada/Pictures';
  const { context, page, problems } = await openPage({
    loggedIn: false,
    email: 'ada.lovelace@example.com',
    bytesUsed: 3_000_000,
    mediaCount: 3,
    directories: [folder],
  });
  const b = bridge(page);
  await page.goto(server.url);
  await button(page, 'Login').waitFor();
  await tabTo(page, 'Login');
  await shot(page, '23-keyboard-login');
  await page.keyboard.press('Enter');
  await text(page, 'Using 3 MB').waitFor();

  // SignOut comes first in the header, then the destination's prune option and its button.
  const pruneOption =
    'Move files of photos and videos removed at Pixmora into a “Pixmora Removed” folder beside the export (nothing is deleted)';
  assert.deepEqual(await tabTo(page, 'Select'), ['SignOut', pruneOption, 'Select']);
  await page.keyboard.press('Space');
  await text(page, folder).waitFor();
  assert.equal((await focused(page)).name, 'Change', 'the focus stays on the destination button');
  await tabTo(page, 'Start Download', 1);
  await shot(page, '24-keyboard-start');
  await page.keyboard.press('Enter');
  await text(page, 'Preparing...').waitFor();
  assert.equal((await focused(page)).name, 'Preparing...', 'the focus moves to the new screen');

  await b.emit([record('downloading', 1, 3, 1_000_000, 3_000_000)]);
  await tabTo(page, 'Stop', 1);
  await shot(page, '25-keyboard-stop');
  await page.keyboard.press('Space');
  await page.getByRole('heading', { name: 'Stopped' }).waitFor();
  await waitForCalls(page, 'StopDownload', 1);
  assert.equal((await focused(page)).name, 'Stopped', 'the focus moves to the stopped screen');

  await tabTo(page, 'Resume', 1);
  await page.keyboard.press('Enter');
  await waitForCalls(page, 'StartDownload', 2);
  await b.setLastRun(lastRun({ listedFiles: 3, exportedFiles: 2, presentFiles: 1, verifiedFiles: 3 }));
  await b.emit([record('finished', 3, 3, 3_000_000, 3_000_000)]);
  await text(page, 'All 3 files verified').waitFor();
  assert.equal((await focused(page)).name, 'Finished');
  await tabTo(page, 'Open folder', 1);
  await page.keyboard.press('Enter');
  await waitForCalls(page, 'OpenFolder', 1);
  await tabTo(page, 'Close', 1);
  await shot(page, '26-keyboard-close');
  await page.keyboard.press('Enter');
  assert.equal(await b.quits(), 1);

  assert.deepEqual(problems, []);
  await context.close();
});

scenario('a sign-in that the browser flow rejects', async () => {
  const { context, page, problems } = await openPage({ loggedIn: false, failing: { Login: 'invalid state' } });
  const b = bridge(page);
  await page.goto(server.url);
  await button(page, 'Login').click();
  await waitForCalls(page, 'Login', 1);
  await button(page, 'Login').waitFor();
  await text(page, 'Sign-in failed').waitFor();
  await text(page, "The browser's answer did not belong to this sign-in. Try again.").waitFor();
  await text(page, 'Details: invalid state').waitFor();
  assert.deepEqual(await b.errorLogs(), [{ level: 'error', message: 'invalid state' }]);
  assert.deepEqual(problems, []);
  await context.close();
});

scenario('a sign-in the service refuses for a wrong client secret says so', async () => {
  const refusal = 'unexpected response: {"error":"invalid_client"}';
  const { context, page, problems } = await openPage({ loggedIn: false, failing: { Login: refusal } });
  await page.goto(server.url);
  await button(page, 'Login').click();
  await text(page, "The service refused this program's sign-in (check PIXMORA_CLIENT_SECRET).").waitFor();
  await text(page, `Details: ${refusal}`).waitFor();
  await shot(page, '27-sign-in-refused');
  assert.deepEqual(problems, []);
  await context.close();
});

scenario('an unreachable service: the account card says so at once', async () => {
  const unreachable = 'GET "https://api.pixmora.example/my/quota": Could not resolve host: api.pixmora.example';
  const { context, page, problems } = await openPage({
    loggedIn: true,
    failing: { GetBytesUsed: unreachable },
  });
  const b = bridge(page);
  await page.goto(server.url);
  await text(page, 'Could not reach the service. Check the internet connection, then try again.').waitFor();
  await text(page, `Details: ${unreachable}`).waitFor();
  assert.equal(count(await b.callNames(), 'GetBytesUsed'), 1);
  await shot(page, '30-usage-unreachable');
  assert.deepEqual(problems, []);
  await context.close();
});

scenario('a remembered folder that is gone: the error offers Change folder', async () => {
  const gone = '/media/ada/Backup';
  const { context, page, problems } = await openPage({
    loggedIn: true,
    bytesUsed: 3_000_000,
    mediaCount: 3,
    destination: gone,
    directories: ['/home/ada/Pictures'],
  });
  const b = bridge(page);
  await page.goto(server.url);
  await text(page, gone).waitFor();
  await button(page, 'Start Download').click();
  await b.emit([record('failed', 0, 0, 0, 0, `could not start the export: the destination ${gone} does not exist`)]);
  await button(page, 'Change folder').waitFor();
  await shot(page, '28-failed-destination-gone');
  await button(page, 'Change folder').click();
  await text(page, '/home/ada/Pictures').waitFor();
  assert.equal((await focused(page)).name, 'Start Download');
  await shot(page, '28b-folder-changed');
  assert.deepEqual(problems, []);
  await context.close();
});

scenario('SignOut during an export asks first', async () => {
  const { context, page, problems } = await openPage({
    loggedIn: true,
    bytesUsed: 3_000_000,
    mediaCount: 3,
    destination: '/home/ada/Pictures',
  });
  const b = bridge(page);
  await page.goto(server.url);
  await button(page, 'Start Download').click();
  await b.emit([record('downloading', 1, 3, 1_000_000, 3_000_000)]);
  await button(page, 'SignOut').click();
  await page.getByRole('alertdialog', { name: 'Sign out and stop the export?' }).waitFor();
  assert.equal((await focused(page)).name, 'Keep exporting');
  await shot(page, '29-sign-out-confirm');
  await button(page, 'Keep exporting').click();
  await text(page, 'Downloading').waitFor();
  assert.equal(count(await b.callNames(), 'Logout'), 0);
  await button(page, 'SignOut').click();
  await button(page, 'Sign out').click();
  await button(page, 'Login').waitFor();
  assert.equal(count(await b.callNames(), 'Logout'), 1);
  assert.deepEqual(problems, []);
  await context.close();
});

scenario('a failure while drawing shows the fallback', async () => {
  const { context, page, problems } = await openPage({ loggedIn: true, brokenColour: true });
  const b = bridge(page);
  await page.goto(server.url);
  await text(page, 'Something went wrong').waitFor();
  await page.getByText('support@pixmora.com').waitFor();
  const errors = await b.errorLogs();
  assert.ok(
    errors.some((l) => l.message.startsWith('the window is gone\n')),
    JSON.stringify(errors),
  );
  await shot(page, '16-error-fallback');
  // React reports the caught failure on the console, not as an uncaught page error.
  assert.deepEqual(problems, []);
  await context.close();
});

// ---------------------------------------------------------------------------

// `node e2e/run.mjs WORDS` runs only the scenarios whose name holds WORDS.
const only = process.argv.slice(2).join(' ');

async function main() {
  buildIfNeeded();
  mkdirSync(shots, { recursive: true });
  server = await serve(dist);
  // launch() gives the browser a fresh temporary profile of its own.
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  let passed = 0;
  let failed = 0;
  try {
    for (const { name, fn } of scenarios.filter((s) => s.name.includes(only))) {
      try {
        await fn();
        passed += 1;
        console.log(`  ok    ${name}`);
      } catch (error) {
        failed += 1;
        console.log(`  FAIL  ${name}\n${String(error?.stack ?? error).replace(/^/gm, '        ')}`);
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`e2e: pages loaded ${[...new Set(server.requested)].sort().join(' ')}`);
  console.log(`e2e: screenshots in ${shots}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

await main();
