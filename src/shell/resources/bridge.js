// window.pixmora: the page's one way to the program, put in place by the
// desktop shell before any script of the page runs.
//
// Page to program: one JSON text per message through the "pixmora" script
// message handler. Program to page: the shell evaluates
// window.__pixmoraDeliver(items) with every item that waited, call replies
// and events in the order they were queued, so a burst of events is one task
// for the page (and one render for React) instead of thousands. Items:
// {id, ok} or {id, err} or {id} (a reply), {e, a} (an event and its
// arguments), {e, k, r} (a run of events whose one argument is an object
// with the keys k and, row by row, the values r).
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'pixmora')) return;

  const channel = window.webkit.messageHandlers.pixmora;
  const post = (message) => channel.postMessage(JSON.stringify(message));

  const pending = new Map(); // call id -> { resolve, reject }
  // event name -> array of listeners; replaced, never changed in place, so
  // a delivery that is running keeps the list it started with.
  const listeners = new Map();
  let nextId = 1;

  // A listener that throws must not stop the others or the rest of the batch;
  // its error is still reported the way an uncaught error would be.
  const report = (error) => {
    queueMicrotask(() => {
      throw error;
    });
  };

  const call = (name, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({
          kind: 'call',
          id,
          name: String(name),
          args: args === undefined ? [] : Array.isArray(args) ? args : [args],
        });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      channel.postMessage(text);
    });

  const on = (event, listener) => {
    if (typeof listener !== 'function') throw new TypeError('listener must be a function');
    const name = String(event);
    listeners.set(name, [...(listeners.get(name) || []), listener]);
    let subscribed = true;
    return () => {
      if (!subscribed) return;
      subscribed = false;
      const list = listeners.get(name) || [];
      const at = list.indexOf(listener);
      if (at < 0) return;
      const rest = [...list.slice(0, at), ...list.slice(at + 1)];
      if (rest.length === 0) listeners.delete(name);
      else listeners.set(name, rest);
    };
  };

  const deliver = (items) => {
    for (const item of items) {
      if (item.r !== undefined) {
        // A run of records of one shape: one object per row.
        const list = listeners.get(item.e);
        if (list === undefined) continue;
        const keys = item.k;
        for (const row of item.r) {
          const record = {};
          for (let i = 0; i < keys.length; i++) record[keys[i]] = row[i];
          for (const listener of list) {
            try {
              listener(record);
            } catch (error) {
              report(error);
            }
          }
        }
      } else if (item.e !== undefined) {
        const list = listeners.get(item.e);
        if (list === undefined) continue;
        for (const listener of list) {
          try {
            listener(...item.a);
          } catch (error) {
            report(error);
          }
        }
      } else {
        const waiting = pending.get(item.id);
        if (waiting === undefined) continue;
        pending.delete(item.id);
        if (item.err !== undefined) waiting.reject(item.err);
        else waiting.resolve(item.ok);
      }
    }
  };

  const bridge = Object.freeze({
    call,
    on,
    log: (level, message) => post({ kind: 'log', level: String(level), message: String(message) }),
    setBackgroundColour: (r, g, b, a) =>
      post({ kind: 'background', r: Number(r), g: Number(g), b: Number(b), a: Number(a) }),
    quit: () => post({ kind: 'quit' }),
  });

  Object.defineProperty(window, 'pixmora', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__pixmoraDeliver', { value: deliver });
  post({ kind: 'ready' });
})();
