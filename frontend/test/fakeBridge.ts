import { vi, type Mock } from 'vitest';
import type { LogLevel, OperationName, PixmoraBridge } from '../src/shell';

type Handler = (args: unknown[]) => unknown;

export interface FakeBridge {
  /** What each operation answers; a handler may return a promise or throw. Missing ones answer nothing. */
  handlers: Partial<Record<OperationName, Handler>>;
  calls: { name: OperationName; args: unknown[] }[];
  logs: { level: LogLevel; message: string }[];
  callNames: () => OperationName[];
  count: (name: OperationName) => number;
  errorLogs: () => string[];
  /** Delivers records to the "stats" listeners, all in the same task. */
  emit: (records: unknown[]) => void;
  listenerCount: () => number;
  quit: Mock<() => void>;
  setBackgroundColour: Mock<(r: number, g: number, b: number, a: number) => void>;
}

/** Puts a scripted bridge at window.pixmora (removed again after each test). */
export function installFakeBridge(handlers: FakeBridge['handlers'] = {}): FakeBridge {
  const listeners = new Set<(...args: unknown[]) => void>();
  const fake: FakeBridge = {
    handlers,
    calls: [],
    logs: [],
    callNames: () => fake.calls.map((c) => c.name),
    count: (name) => fake.calls.filter((c) => c.name === name).length,
    errorLogs: () => fake.logs.filter((l) => l.level === 'error').map((l) => l.message),
    emit: (records) => {
      for (const record of records) for (const listener of [...listeners]) listener(record);
    },
    listenerCount: () => listeners.size,
    quit: vi.fn<() => void>(),
    setBackgroundColour: vi.fn<(r: number, g: number, b: number, a: number) => void>(),
  };
  const bridge: PixmoraBridge = {
    call(name, args) {
      fake.calls.push({ name, args });
      const handler = fake.handlers[name];
      try {
        return Promise.resolve(handler ? handler(args) : undefined);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    on(event, listener) {
      if (event === 'stats') listeners.add(listener);
      return () => listeners.delete(listener);
    },
    log(level, message) {
      fake.logs.push({ level, message });
    },
    setBackgroundColour: (...args) => fake.setBackgroundColour(...args),
    quit: () => fake.quit(),
  };
  window.pixmora = bridge;
  return fake;
}

/** A promise with its settling functions, to hold an answer until the test lets it go. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
