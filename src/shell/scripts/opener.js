// The link opener's page script: links to web pages, mail addresses and telephone numbers
// that the page opens in a new window, or that the user clicks with Ctrl or Shift held, go
// to the system's default handler instead of a window of the shell.
(() => {
  'use strict';
  const bridge = window.__VELKOR_BRIDGE__;
  if (window.top !== window || !bridge) return;

  const handedOn = new Set(['http:', 'https:', 'mailto:', 'tel:']);

  // True when the address is one for the system's handler (and it was handed on).
  const openWithSystem = (address) => {
    let url;
    try {
      url = new URL(address, window.location.href);
    } catch {
      return false;
    }
    if (!handedOn.has(url.protocol)) return false;
    bridge.invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
    return true;
  };

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    const newWindow = link.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (newWindow && openWithSystem(link.href)) event.preventDefault();
  });

  const open = window.open;
  window.open = function (url, target, features) {
    if (url !== undefined && url !== null && openWithSystem(String(url))) return null;
    return open.call(window, url, target, features);
  };
})();
