// The shell's side of the bridge, in a script world of its own that the page cannot
// reach. Only this world may post to the command handler, and it attaches the origin of
// the document it runs in, which the page cannot forge.
(() => {
  'use strict';
  if (window.top !== window) return;

  const handler = window.webkit.messageHandlers.velkor;
  const send = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));

  window.addEventListener('velkor:invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!call || typeof call.id !== 'number') return;
    const answer = (text) => send('velkor:reply', JSON.stringify({ id: call.id, answer: text }));
    handler
      .postMessage({ cmd: call.cmd, args: call.args, origin: window.location.origin })
      .then(answer, (error) =>
        answer(JSON.stringify({ ok: false, error: String((error && error.message) || error) })),
      );
  });

  // The shell delivers events here: `batch` is the JSON text of a list of
  // {handler, message} records, handed on to the page as is.
  globalThis.__velkorDeliver = (batch) => send('velkor:events', batch);
})();
