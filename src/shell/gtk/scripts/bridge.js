// The page's door to the native shell, placed in the page's own world before any of its
// scripts run. Commands travel to the shell's isolated world as DOM events carrying JSON
// text; that world adds the page's real origin and passes them on.
(() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__VELKOR_BRIDGE__')) {
    return;
  }

  // Kept before the page runs, so that the page's own changes to these do not reach us.
  const dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  const listen = EventTarget.prototype.addEventListener.bind(window);
  const Event = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const callbacks = new Map();
  const pending = new Map();
  let nextCallback = 1;
  let nextCall = 1;

  listen('velkor:reply', (event) => {
    let reply;
    try {
      reply = parse(event.detail);
    } catch {
      return;
    }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    let answer;
    try {
      answer = parse(reply.answer);
    } catch {
      call.reject('invalid answer from the shell');
      return;
    }
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  });

  listen('velkor:events', (event) => {
    let batch;
    try {
      batch = parse(event.detail);
    } catch {
      return;
    }
    for (const { handler, message } of batch) {
      const callback = callbacks.get(handler);
      if (!callback) continue;
      try {
        callback(message);
      } catch (error) {
        console.error(error);
      }
    }
  });

  const bridge = Object.freeze({
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        let detail;
        try {
          detail = stringify({ id, cmd: String(cmd), args: args ?? {} });
        } catch (error) {
          reject(String(error));
          return;
        }
        pending.set(id, { resolve, reject });
        dispatch(new Event('velkor:invoke', { detail }));
      });
    },
    registerCallback(callback) {
      const id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  });

  Object.defineProperty(window, '__VELKOR_BRIDGE__', {
    value: bridge,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
