/**
 * The page's only way to the program: typed wrappers around the bridge that
 * the desktop shell puts at `window.pixmora` before this script runs.
 *
 * Every bound operation answers through a promise; a failing operation
 * rejects with the program's error text as a plain string, which callers turn
 * into text with `errorMessage`.
 */

export type LogLevel = 'trace' | 'debug' | 'info' | 'warning' | 'error';

export type OperationName =
  | 'IsLoggedIn'
  | 'Login'
  | 'Logout'
  | 'GetUserEmail'
  | 'GetMediaCount'
  | 'GetBytesUsed'
  | 'SelectDirectory'
  | 'GetDestination'
  | 'GetPrune'
  | 'SetPrune'
  | 'StartDownload'
  | 'StopDownload'
  | 'GetLastRun'
  | 'OpenFolder'
  | 'GetSchedule'
  | 'SetSchedule';

export type EventName = 'stats';

/** The object the desktop shell provides as `window.pixmora`. */
export interface PixmoraBridge {
  call(name: OperationName, args: unknown[]): Promise<unknown>;
  on(event: EventName, listener: (...args: unknown[]) => void): () => void;
  log(level: LogLevel, message: string): void;
  setBackgroundColour(r: number, g: number, b: number, a: number): void;
  quit(): void;
}

declare global {
  interface Window {
    pixmora?: PixmoraBridge;
  }
}

/**
 * The stages of an export run, in the order a run goes through them; a run
 * the user stopped ends on "stopped", which the program tells as soon as it
 * has taken the stop.
 */
export const STAGES = ['preparing', 'downloading', 'finished', 'failed', 'stopped'] as const;
export type Stage = (typeof STAGES)[number];

export function isStage(value: unknown): value is Stage {
  return typeof value === 'string' && (STAGES as readonly string[]).includes(value);
}

/** One progress record of an export run, the payload of a "stats" event. */
export interface StatusRecord {
  stage: Stage;
  error: string;
  downloadedFiles: number;
  totalFiles: number;
  downloadedBytes: number;
  totalBytes: number;
  /**
   * How fast bytes arrive in this run, averaged over the last seconds; 0
   * while there is no pace to show. Files found on disk never count.
   */
  bytesPerSecond: number;
  /** How long the bytes left take at that pace; absent without a pace. */
  secondsLeft?: number;
}

/** "interrupted": the run's program died (killed, crashed) before it could end the run. */
export type RunOutcome = 'running' | 'finished' | 'failed' | 'stopped' | 'interrupted';

/** A file of a run that could not be exported, and why. */
export interface RunFailure {
  id: string;
  path: string;
  reason: string;
}

/** What the program keeps of the last export run on this store (GetLastRun). */
export interface LastRun {
  /** Milliseconds since the epoch. */
  startedAt: number;
  /** Milliseconds since the epoch; 0 while the run is still going. */
  endedAt: number;
  outcome: RunOutcome;
  /** The failed record's message, or "3 files could not be downloaded" (or "1 file ..."). */
  error: string;
  destination: string;
  /** The folder the files are written below. */
  rootFolder: string;
  listedFiles: number;
  listedBytes: number;
  /** Downloaded in this run. */
  exportedFiles: number;
  exportedBytes: number;
  /** Already on disk, kept. */
  presentFiles: number;
  presentBytes: number;
  failedFiles: number;
  /** The service no longer has them. */
  notFoundFiles: number;
  /** On disk and checked against the service's MD5. */
  verifiedFiles: number;
  /** The service gave no MD5 to check them against. */
  unverifiableFiles: number;
  /** Files already on disk at an earlier path, moved to their own (absent from older programs). */
  movedFiles?: number;
  movedBytes?: number;
  /** Files on disk of media the service no longer lists (absent from older programs). */
  removedFiles?: number;
  /** Of them, moved into `prunedInto`, the dated Removed folder. */
  prunedFiles?: number;
  prunedInto?: string;
  /** Why none were moved although the prune option was on; empty otherwise. */
  pruneHeldBack?: string;
  failures: RunFailure[];
}

const MISSING_BRIDGE = 'the program bridge is not available';

function bridge(): PixmoraBridge {
  const b = typeof window === 'undefined' ? undefined : window.pixmora;
  if (!b) throw MISSING_BRIDGE;
  return b;
}

async function call(name: OperationName, args: unknown[] = []): Promise<unknown> {
  return bridge().call(name, args);
}

// A long answer (a run with thousands of failures) is cut in the message.
const SHOWN_ANSWER = 200;

function shown(value: unknown): string {
  const text = JSON.stringify(value) ?? 'nothing';
  return text.length > SHOWN_ANSWER ? `${text.slice(0, SHOWN_ANSWER)}...` : text;
}

function expect<T>(name: OperationName, value: unknown, kind: string, ok: (v: unknown) => v is T): T {
  if (!ok(value)) throw `${name} answered ${shown(value)}, not ${kind}`;
  return value;
}

const isBoolean = (v: unknown): v is boolean => typeof v === 'boolean';
const isString = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

const RUN_TEXTS = ['error', 'destination', 'rootFolder'] as const;
const RUN_COUNTS = [
  'startedAt',
  'endedAt',
  'listedFiles',
  'listedBytes',
  'exportedFiles',
  'exportedBytes',
  'presentFiles',
  'presentBytes',
  'failedFiles',
  'notFoundFiles',
  'verifiedFiles',
  'unverifiableFiles',
] as const;
const OUTCOMES: readonly string[] = ['running', 'finished', 'failed', 'stopped', 'interrupted'] satisfies RunOutcome[];

const isRunFailure = (v: unknown): v is RunFailure =>
  isObject(v) && isString(v.id) && isString(v.path) && isString(v.reason);

/** Members the page does not know are allowed, so the program can say more than this page reads. */
function isLastRun(v: unknown): v is LastRun {
  return (
    isObject(v) &&
    RUN_TEXTS.every((key) => isString(v[key])) &&
    RUN_COUNTS.every((key) => isNumber(v[key])) &&
    typeof v.outcome === 'string' &&
    OUTCOMES.includes(v.outcome) &&
    Array.isArray(v.failures) &&
    v.failures.every(isRunFailure)
  );
}

const isLastRunOrNull = (v: unknown): v is LastRun | null => v === null || isLastRun(v);

export async function isLoggedIn(): Promise<boolean> {
  return expect('IsLoggedIn', await call('IsLoggedIn'), 'a boolean', isBoolean);
}

export async function login(): Promise<void> {
  await call('Login');
}

export async function logout(): Promise<void> {
  await call('Logout');
}

/** The signed-in user's e-mail address, or the empty text when nobody is. */
export async function getUserEmail(): Promise<string> {
  return expect('GetUserEmail', await call('GetUserEmail'), 'a text', isString);
}

export async function getMediaCount(): Promise<number> {
  return expect('GetMediaCount', await call('GetMediaCount'), 'a number', isNumber);
}

export async function getBytesUsed(): Promise<number> {
  return expect('GetBytesUsed', await call('GetBytesUsed'), 'a number', isNumber);
}

/** The chosen directory, or the empty text when the chooser was cancelled. */
export async function selectDirectory(): Promise<string> {
  return expect('SelectDirectory', await call('SelectDirectory'), 'a text', isString);
}

/** The destination chosen last (kept by the program across starts), or the empty text. */
export async function getDestination(): Promise<string> {
  return expect('GetDestination', await call('GetDestination'), 'a text', isString);
}

/** Whether exports move the files of media removed at the service aside (off until chosen). */
export async function getPrune(): Promise<boolean> {
  return expect('GetPrune', await call('GetPrune'), 'a boolean', isBoolean);
}

export async function setPrune(prune: boolean): Promise<void> {
  await call('SetPrune', [prune]);
}

export async function startDownload(destination: string): Promise<void> {
  await call('StartDownload', [destination]);
}

export async function stopDownload(): Promise<void> {
  await call('StopDownload');
}

/** The summary of the last export run on this store, or null when none has run. */
export async function getLastRun(): Promise<LastRun | null> {
  return expect('GetLastRun', await call('GetLastRun'), 'a run summary or null', isLastRunOrNull);
}

/** Shows the last run's root folder in the desktop's file manager. */
export async function openFolder(): Promise<void> {
  await call('OpenFolder');
}

/** What the window offers for a destination's scheduled export. */
export const SCHEDULE_CHOICES = ['off', 'daily', 'weekly'] as const;
export type ScheduleChoice = (typeof SCHEDULE_CHOICES)[number];

/**
 * How the export into `destination` is scheduled: "off", "daily", "weekly",
 * or the words of a schedule made from the terminal ("every 6 hours").
 */
export async function getSchedule(destination: string): Promise<string> {
  return expect('GetSchedule', await call('GetSchedule', [destination]), 'a text', isString);
}

/**
 * Schedules the export into `destination`, or removes its schedule ("off").
 * Without a systemd user instance it rejects with a crontab line to use instead.
 */
export async function setSchedule(destination: string, choice: ScheduleChoice): Promise<void> {
  await call('SetSchedule', [destination, choice]);
}

/**
 * Reads a "stats" payload: absent when it names no stage the page knows
 * (nothing could be drawn from it); missing or mistyped counters read as 0,
 * a missing error as the empty text, and a missing time left as none.
 */
export function toStatusRecord(raw: unknown): StatusRecord | undefined {
  if (!isObject(raw) || !isStage(raw.stage)) return undefined;
  const text = (key: string): string => {
    const value = raw[key];
    return isString(value) ? value : '';
  };
  const count = (key: string): number => {
    const value = raw[key];
    return isNumber(value) ? value : 0;
  };
  return {
    stage: raw.stage,
    error: text('error'),
    downloadedFiles: count('downloadedFiles'),
    totalFiles: count('totalFiles'),
    downloadedBytes: count('downloadedBytes'),
    totalBytes: count('totalBytes'),
    bytesPerSecond: count('bytesPerSecond'),
    ...(isNumber(raw.secondsLeft) ? { secondsLeft: raw.secondsLeft } : {}),
  };
}

/**
 * Calls `listener` with every "stats" record until the returned function is
 * called. The shell delivers records in the order the export produced them.
 * A payload without a known stage is logged and skipped.
 */
export function onStats(listener: (record: StatusRecord) => void): () => void {
  return bridge().on('stats', (payload) => {
    const record = toStatusRecord(payload);
    if (record) listener(record);
    else log('warning', `skipped a stats record without a known stage: ${shown(payload)}`);
  });
}

/** Writes a line into the program's log; without a bridge, to the console. */
export function log(level: LogLevel, message: string): void {
  const b = typeof window === 'undefined' ? undefined : window.pixmora;
  if (b) {
    b.log(level, message);
  } else {
    console[level === 'warning' ? 'warn' : level === 'trace' ? 'debug' : level](message);
  }
}

/** The window's background colour, each channel from 0 to 255. */
export function setBackgroundColour(r: number, g: number, b: number, a: number): void {
  bridge().setBackgroundColour(r, g, b, a);
}

/** Closes the application. */
export function quit(): void {
  bridge().quit();
}
