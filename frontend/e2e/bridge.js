// A scripted stand-in for the bridge that the desktop shell puts at
// window.pixmora. Runs in the page before its script (addInitScript); the
// test drives it through window.__bridge.
export function installBridge(config) {
  const state = {
    loggedIn: Boolean(config.loggedIn),
    email: config.email ?? 'ada@example.com',
    bytesUsed: config.bytesUsed ?? 0,
    mediaCount: config.mediaCount ?? 0,
    directories: [...(config.directories ?? [])],
    // What GetDestination answers: the folder the program remembered.
    destination: config.destination ?? '',
    // destination -> what GetSchedule answers ("off" when absent).
    schedules: { ...(config.schedules ?? {}) },
    // What GetLastRun answers: null until a run has been recorded.
    lastRun: config.lastRun ?? null,
    // Operations listed here wait until the test releases them.
    hold: new Set(config.hold ?? []),
    // name -> text: the next calls of that operation are rejected with it.
    failing: { ...(config.failing ?? {}) },
  };
  const calls = [];
  const logs = [];
  const colours = [];
  const listeners = new Map();
  const held = [];
  let quits = 0;

  const answer = {
    IsLoggedIn: () => state.loggedIn,
    Login: () => {
      state.loggedIn = true;
    },
    Logout: () => {
      state.loggedIn = false;
    },
    GetUserEmail: () => (state.loggedIn ? state.email : ''),
    GetMediaCount: () => state.mediaCount,
    GetBytesUsed: () => state.bytesUsed,
    SelectDirectory: () => state.directories.shift() ?? '',
    GetDestination: () => state.destination,
    StartDownload: () => undefined,
    StopDownload: () => undefined,
    GetLastRun: () => state.lastRun,
    OpenFolder: () => {
      if (state.lastRun === null) throw 'no export to show';
    },
    GetSchedule: (destination) => state.schedules[destination] ?? 'off',
    SetSchedule: (destination, choice) => {
      state.schedules[destination] = choice;
    },
  };

  function settle(name, args = []) {
    if (name in state.failing) return Promise.reject(state.failing[name]);
    try {
      return Promise.resolve(answer[name](...args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  window.pixmora = {
    call(name, args) {
      calls.push({ name, args });
      if (!(name in answer)) return Promise.reject(`unknown operation ${name}`);
      if (state.hold.has(name)) {
        return new Promise((resolve) => held.push({ name, resolve })).then(() => settle(name, args));
      }
      return settle(name, args);
    },
    on(event, listener) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(listener);
      return () => listeners.get(event).delete(listener);
    },
    log(level, message) {
      logs.push({ level, message });
    },
    setBackgroundColour(r, g, b, a) {
      if (config.brokenColour) throw new Error('the window is gone');
      colours.push([r, g, b, a]);
    },
    quit() {
      quits += 1;
    },
  };

  window.__bridge = {
    state,
    calls,
    logs,
    colours,
    quits: () => quits,
    callNames: () => calls.map((c) => c.name),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    /** Lets held calls of `name` go on (and stops holding it). */
    release(name) {
      state.hold.delete(name);
      for (let i = held.length - 1; i >= 0; i -= 1) {
        if (held[i].name === name) held.splice(i, 1)[0].resolve();
      }
    },
    hold(name) {
      state.hold.add(name);
    },
    fail(name, text) {
      state.failing[name] = text;
    },
    succeed(name) {
      delete state.failing[name];
    },
    /** What GetLastRun answers from now on. */
    setLastRun(run) {
      state.lastRun = run;
    },
    /** Delivers the records together, as the shell does with records that piled up. */
    emit(event, records) {
      for (const record of records) {
        for (const listener of [...(listeners.get(event) ?? [])]) listener(record);
      }
    },
  };
}
