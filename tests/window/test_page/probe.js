// Exercises the shell's bridge from a page of the application's own origin and reports
// what it saw through the probe's "probe_report" command.
const bridge = window.__VELKOR_BRIDGE__;

const attempt = async (cmd, args) => {
  try {
    return { ok: true, value: await bridge.invoke(cmd, args) };
  } catch (error) {
    return { ok: false, error };
  }
};
const report = (name, value) => bridge.invoke('probe_report', { name, value });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (condition, ms) => {
  for (const end = Date.now() + ms; !condition() && Date.now() < end; ) await sleep(20);
};

async function listen(event, handler) {
  const id = bridge.registerCallback(handler);
  const eventId = await bridge.invoke('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: id,
  });
  return async () => {
    bridge.unregisterCallback(id);
    await bridge.invoke('plugin:event|unlisten', { event, eventId });
  };
}

async function bridgeObject() {
  const descriptor = Object.getOwnPropertyDescriptor(window, '__VELKOR_BRIDGE__');
  try {
    window.__VELKOR_BRIDGE__ = null;
  } catch {}
  return {
    writable: descriptor.writable,
    configurable: descriptor.configurable,
    kept: window.__VELKOR_BRIDGE__ === bridge,
    origin: window.location.origin,
    language: navigator.language,
  };
}

async function commands() {
  return {
    version: await attempt('plugin:app|version'),
    unknown: await attempt('no_such_command'),
    unknownOtherCase: await attempt('Plugin:app|version'),
    trailingBlank: await attempt('plugin:app|version '),
    windowClose: await attempt('plugin:window|close'),
    openPath: await attempt('plugin:opener|open_path'),
    unknownPlugin: await attempt('plugin:nosuch|thing'),
    grantedWithoutCommand: await attempt('plugin:menu|new'),
    argsNotObject: await attempt('plugin:app|version', 42),
    listenBadName: await attempt('plugin:event|listen', { event: 'bad name', handler: 1 }),
    openFile: await attempt('plugin:opener|open_url', { url: 'file:///etc/hostname' }),
    openHttps: await attempt('plugin:opener|open_url', { url: 'https://127.0.0.1:9/direct' }),
  };
}

async function events() {
  const seen = [];
  const stop = await listen('probe/ping', (message) => seen.push(message));
  const other = [];
  const stopOther = await listen('probe/other', (message) => other.push(message));
  await bridge.invoke('probe_emit', { event: 'probe/ping', count: 200 });
  await until(() => seen.length >= 200, 5000);
  const received = seen.length;
  const inOrder = seen.every((message, i) => message.payload.n === i);
  const first = seen[0];
  await stop();
  await bridge.invoke('probe_emit', { event: 'probe/ping', count: 3 });
  await bridge.invoke('probe_emit', { event: 'probe/other', count: 1 });
  await until(() => other.length >= 1, 5000);
  await stopOther();
  return { received, inOrder, first, afterUnlisten: seen.length - received, other: other.length };
}

async function frame() {
  const element = document.createElement('iframe');
  const loaded = new Promise((resolve) => element.addEventListener('load', resolve));
  element.src = '/frame.html';
  document.body.append(element);
  await loaded;
  return { bridgeInFrame: '__VELKOR_BRIDGE__' in element.contentWindow };
}

async function served(path) {
  const response = await fetch(path);
  const text = await response.text();
  return {
    status: response.status,
    type: response.headers.get('content-type'),
    policy: response.headers.get('content-security-policy'),
    start: text.slice(0, 4),
  };
}

async function serving() {
  return {
    stylesheet: await served('/probe%2Ecss/'),
    module: await served('/probe.js'),
    unknown: await served('/Index.html'),
    frame: await served('/frame.html'),
  };
}

// The policy lets only the page's own files and hashed inline scripts run.
function policy() {
  const script = document.createElement('script');
  script.textContent = 'window.unlistedInlineScriptRan = true';
  document.head.append(script);
  let evalRan = false;
  try {
    evalRan = eval('true');
  } catch {}
  return { inlineRan: window.unlistedInlineScriptRan === true, evalRan };
}

async function main() {
  const results = { bridge: await bridgeObject() };
  results.serving = await serving();
  results.policy = policy();
  results.commands = await commands();
  results.events = await events();
  results.frame = await frame();
  await report('results', results);
  document.getElementById('state').textContent = 'done';
  const config = await bridge.invoke('probe_config');
  if (config.foreign_url) window.location.href = config.foreign_url;
}

main().catch((error) => report('failure', String(error)));
