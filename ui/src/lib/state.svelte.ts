// The control page's state and what the user's clicks and the native side's events do
// to it. The relay and server values change only through the native side's answers and
// events: a click invokes a command, and the display follows the event that comes back.
import { getVersion, inShell, invoke, listen, type UnlistenFn } from './shell';
import { initLocale } from './i18n';

export const RETRY_DELAY_MS = 300;
export const NOTICE_LIFETIME_MS = 10_000;
export const NOTICE_TEXT_KEY = 'app.errors.internal';

export interface Notice {
  id: number;
  errorCode: string;
  timeoutId: ReturnType<typeof setTimeout>;
}

interface ProxyStateAnswer {
  status: boolean;
  ip: string | null;
}

interface ServerStatus {
  port: number;
  is_running: boolean;
  error_reason: string | null;
}

interface ErrorMessage {
  error_code: string;
  error_message: string;
  payload: null;
}

export const ui = $state({
  proxyEnabled: false,
  robotIp: null as string | null,
  serverRunning: true,
  serverErrorReason: null as string | null,
  serverPort: 0,
  retrying: false,
  closeModalOpen: false,
  closing: false,
  notices: [] as Notice[],
  appVersion: null as string | null,
  nextNoticeId: 0
});

function applyServerStatus(status: ServerStatus) {
  ui.serverRunning = status.is_running;
  ui.serverErrorReason = status.error_reason;
  ui.serverPort = status.port;
}

export function addNotice(errorCode: string) {
  const id = ui.nextNoticeId;
  ui.nextNoticeId += 1;
  const timeoutId = setTimeout(() => removeNotice(id), NOTICE_LIFETIME_MS);
  ui.notices.push({ id, errorCode, timeoutId });
}

export function removeNotice(id: number) {
  for (const notice of ui.notices) {
    if (notice.id === id) clearTimeout(notice.timeoutId);
  }
  ui.notices = ui.notices.filter((notice) => notice.id !== id);
}

// Which values an event has set since the subscriptions began; a later query answer may
// be older than such an event and must not overwrite it.
const setByEvent = { status: false, ip: false, server: false };

interface Subscription {
  event: string;
  apply(payload: unknown): void;
}

function on<T>(event: string, apply: (payload: T) => void): Subscription {
  return { event, apply: (payload) => apply(payload as T) };
}

// In the order in which they are made.
const subscriptions: Subscription[] = [
  on<{ status: boolean }>('proxy/status', ({ status }) => {
    setByEvent.status = true;
    ui.proxyEnabled = status;
  }),
  on<{ ip: string | null }>('proxy/ip', ({ ip }) => {
    setByEvent.ip = true;
    ui.robotIp = ip;
  }),
  on<ErrorMessage>('proxy/errors', ({ error_code }) => addNotice(error_code)),
  on<null>('app/close-requested', () => {
    ui.closeModalOpen = true;
  }),
  on<ServerStatus>('server/status', (status) => {
    setByEvent.server = true;
    applyServerStatus(status);
  })
];

let unlisteners: UnlistenFn[] = [];
let left = false;

/** Runs once, when the page has first been drawn. */
export async function startUp() {
  initLocale();
  if (!inShell()) {
    ui.appVersion = 'preview';
    return;
  }

  let proxy: ProxyStateAnswer;
  let server: ServerStatus;
  let version: string | null;
  try {
    [proxy, server, version] = await Promise.all([
      invoke<ProxyStateAnswer>('get_proxy_state'),
      invoke<ServerStatus>('get_server_status'),
      getVersion().catch(() => null)
    ]);
  } catch {
    // Without the relay and server state there is nothing sound to show or follow.
    return;
  }
  ui.proxyEnabled = proxy.status;
  ui.robotIp = proxy.ip;
  applyServerStatus(server);
  ui.appVersion = version;

  try {
    for (const { event, apply } of subscriptions) {
      const unlisten = await listen(event, (message) => apply(message.payload));
      if (left) {
        await unlisten();
        return;
      }
      unlisteners.push(unlisten);
    }
  } catch {
    // A refused subscription leaves the page showing the first answers.
    return;
  }

  await catchUpAfterSubscribing();
}

// A change between the first answers and the subscriptions sends an event nobody heard,
// e.g. the server finishing its bind, which would leave the server dialog up for good.
// Asking once more after subscribing closes that gap; events received meanwhile win.
async function catchUpAfterSubscribing() {
  try {
    const [proxy, server] = await Promise.all([
      invoke<ProxyStateAnswer>('get_proxy_state'),
      invoke<ServerStatus>('get_server_status')
    ]);
    if (!setByEvent.status) ui.proxyEnabled = proxy.status;
    if (!setByEvent.ip) ui.robotIp = proxy.ip;
    if (!setByEvent.server) applyServerStatus(server);
  } catch {
    // The first answers stand; the next events bring any change.
  }
}

/** Ends every subscription made so far, and any still being made. */
export async function leave() {
  left = true;
  const ending = unlisteners;
  unlisteners = [];
  await Promise.allSettled(ending.map((unlisten) => unlisten()));
}

export function clickEnabled() {
  if (!inShell() || ui.proxyEnabled) return;
  invoke('start_proxy').catch(() => {});
}

export function clickDisabled() {
  if (!inShell() || !ui.proxyEnabled) return;
  invoke('stop_proxy').catch(() => {});
}

export async function clickRetry() {
  if (!inShell() || ui.retrying) return;
  ui.retrying = true;
  try {
    await new Promise((resolve) => setTimeout(resolve, RETRY_DELAY_MS));
    await invoke('retry_start_server');
  } catch {
    // The outcome shows through "server/status"; a refused retry shows nothing.
  } finally {
    ui.retrying = false;
  }
}

export function confirmClose() {
  if (!inShell() || ui.closing) return;
  ui.closing = true;
  invoke('close_app').catch(() => {});
}

export function dismissCloseModal() {
  ui.closeModalOpen = false;
}
