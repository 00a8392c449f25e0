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
  | 'StartDownload'
  | 'StopDownload';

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

export type Stage = 'preparing' | 'downloading' | 'finished' | 'failed';

/** One progress record of an export run, the payload of a "stats" event. */
export interface StatusRecord {
  stage: string;
  error: string;
  downloadedFiles: number;
  totalFiles: number;
  downloadedBytes: number;
  totalBytes: number;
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

function expect<T>(name: OperationName, value: unknown, kind: string, ok: (v: unknown) => v is T): T {
  if (!ok(value)) throw `${name} answered ${JSON.stringify(value) ?? 'nothing'}, not ${kind}`;
  return value;
}

const isBoolean = (v: unknown): v is boolean => typeof v === 'boolean';
const isString = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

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

export async function startDownload(destination: string): Promise<void> {
  await call('StartDownload', [destination]);
}

export async function stopDownload(): Promise<void> {
  await call('StopDownload');
}

/** Reads a "stats" payload; missing or mistyped members read as empty. */
export function toStatusRecord(raw: unknown): StatusRecord {
  const o: Record<string, unknown> = typeof raw === 'object' && raw !== null ? { ...raw } : {};
  const text = (key: string): string => (typeof o[key] === 'string' ? (o[key] as string) : '');
  const count = (key: string): number => (isNumber(o[key]) ? (o[key] as number) : 0);
  return {
    stage: text('stage'),
    error: text('error'),
    downloadedFiles: count('downloadedFiles'),
    totalFiles: count('totalFiles'),
    downloadedBytes: count('downloadedBytes'),
    totalBytes: count('totalBytes'),
  };
}

/**
 * Calls `listener` with every "stats" record until the returned function is
 * called. The shell delivers records in the order the export produced them.
 */
export function onStats(listener: (record: StatusRecord) => void): () => void {
  return bridge().on('stats', (payload) => listener(toStatusRecord(payload)));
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
