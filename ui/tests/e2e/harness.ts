// Serves the built page on loopback under the shell's security policy and drives it in
// headless Chromium with a stand-in for the shell's bridge.
import { createHash } from 'node:crypto';
import { mkdir, readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const buildDir = fileURLToPath(new URL('../../build', import.meta.url));
export const artifactsDir = resolve(process.env.VELKOR_UI_ARTIFACTS ?? 'test-results');

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml'
};

/** The policy the shell sends with the page: its own default plus the inline script hashes. */
export function policyFor(html: string): string {
  const hashes = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
    ([, body]) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`
  );
  return `default-src 'self'; script-src 'self' ${hashes.join(' ')}`;
}

async function serveBuild(): Promise<Server> {
  const indexHtml = await readFile(join(buildDir, 'index.html'), 'utf8');
  const policy = policyFor(indexHtml);
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(buildDir, path));
    let body: Buffer | undefined;
    if (file.startsWith(buildDir + sep)) body = await readFile(file).catch(() => undefined);
    if (body === undefined || path.endsWith('/')) {
      // Like the shell: every path it does not hold gets the page itself.
      response.writeHead(200, {
        'Content-Type': contentTypes['.html'],
        'Content-Security-Policy': policy
      });
      response.end(indexHtml);
      return;
    }
    response.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' });
    response.end(body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  return server;
}

export interface Harness {
  baseUrl: string;
  browser: Browser;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const server = await serveBuild();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // Playwright gives every launch a fresh temporary profile; the other switches keep
    // Chromium from reaching for the network, which is closed here.
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync'
    ]
  });
  const { port } = server.address() as AddressInfo;
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    browser,
    async close() {
      await browser.close();
      await new Promise((done) => server.close(done));
    }
  };
}

/** One command's answers, used in turn (the last one repeats); delays run on the page's clock. */
export type Answer = { value?: unknown; reject?: unknown; delayMs?: number };
export type Answers = Record<string, Answer | Answer[]>;

export const runningServer = { port: 14115, is_running: true, error_reason: null };

export const defaultAnswers: Answers = {
  get_proxy_state: { value: { status: false, ip: null } },
  get_server_status: { value: runningServer },
  'plugin:app|version': { value: '1.0.0' }
};

export interface Call {
  cmd: string;
  args?: Record<string, unknown>;
  at: number;
  /** How many earlier calls were still waiting for their answer when this one was made. */
  unanswered: number;
}

export interface OpenOptions {
  width?: number;
  height?: number;
  locale?: string;
  /** null: no bridge, as in an ordinary browser. */
  answers?: Answers | null;
  path?: string;
  /** How far the start-up must have gone before the test begins. */
  waitFor?: StartUpStage;
}

export type StartUpStage = 'rendered' | 'caught-up';

// Runs in the page before its own scripts: the bridge contract of the native shell.
function installFakeBridge(answers: Answers) {
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners: { event: string; handler: number; eventId: number }[] = [];
  const used: Record<string, number> = {};
  const calls: Call[] = [];
  let nextCallback = 1;
  let nextEventId = 1;
  let unanswered = 0;

  function answer(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    if (cmd === 'plugin:event|listen') {
      const eventId = nextEventId++;
      listeners.push({ event: String(args?.event), handler: Number(args?.handler), eventId });
      return Promise.resolve(eventId);
    }
    if (cmd === 'plugin:event|unlisten') {
      const at = listeners.findIndex((l) => l.eventId === args?.eventId);
      if (at >= 0) listeners.splice(at, 1);
      return Promise.resolve(null);
    }
    const entry = answers[cmd];
    const list = entry === undefined ? [{ value: null }] : Array.isArray(entry) ? entry : [entry];
    const turn = used[cmd] ?? 0;
    used[cmd] = turn + 1;
    const chosen = list[Math.min(turn, list.length - 1)];
    unanswered++;
    return new Promise((resolve, reject) => {
      const settle = () => {
        unanswered--;
        if ('reject' in chosen) reject(chosen.reject);
        else resolve(chosen.value ?? null);
      };
      if (chosen.delayMs) setTimeout(settle, chosen.delayMs);
      else settle();
    });
  }

  Object.assign(window, {
    __VELKOR_BRIDGE__: {
      invoke(cmd: string, args?: Record<string, unknown>) {
        calls.push({ cmd, args: args && JSON.parse(JSON.stringify(args)), at: Date.now(), unanswered });
        return answer(cmd, args);
      },
      registerCallback(fn: (value: unknown) => void) {
        const id = nextCallback++;
        callbacks.set(id, fn);
        return id;
      },
      unregisterCallback(id: number) {
        callbacks.delete(id);
      }
    },
    __fakeShell: {
      calls,
      listeners,
      fire(event: string, payload: unknown) {
        for (const l of listeners.filter((l) => l.event === event)) {
          callbacks.get(l.handler)?.({ event, id: l.eventId, payload });
        }
      }
    }
  });
}

function recordPolicyViolations() {
  const violations: string[] = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`)
  );
  Object.assign(window, { __policyViolations: violations });
}

export const CLOCK_START = new Date('2026-03-02T09:00:00Z').getTime();

export interface ControlPage {
  page: Page;
  context: BrowserContext;
  /** Sends a window event through the bridge, as the native side does. */
  fire(event: string, payload: unknown): Promise<void>;
  calls(cmd?: string): Promise<Call[]>;
  policyViolations(): Promise<string[]>;
  consoleErrors: string[];
}

export async function openControlPage(h: Harness, options: OpenOptions = {}): Promise<ControlPage> {
  const context = await h.browser.newContext({
    baseURL: h.baseUrl,
    viewport: { width: options.width ?? 800, height: options.height ?? 600 },
    locale: options.locale ?? 'en-US'
  });
  const page = await context.newPage();
  const consoleErrors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.addInitScript(recordPolicyViolations);
  const answers = options.answers === undefined ? defaultAnswers : options.answers;
  if (answers !== null) await page.addInitScript(installFakeBridge, { ...defaultAnswers, ...answers });
  await page.clock.install({ time: CLOCK_START });
  await load(page, options.path ?? '/', answers === null ? 'rendered' : (options.waitFor ?? 'caught-up'));
  return {
    page,
    context,
    fire: (event, payload) =>
      page.evaluate(([e, p]) => (window as any).__fakeShell.fire(e, p), [event, payload] as const),
    async calls(cmd) {
      const all: Call[] = await page.evaluate(() => (window as any).__fakeShell.calls);
      return cmd === undefined ? all : all.filter((c) => c.cmd === cmd);
    },
    policyViolations: () => page.evaluate(() => (window as any).__policyViolations),
    consoleErrors
  };
}

/**
 * Loads (or reloads) the page, waits for its start-up, then stops the page's clock.
 * "caught-up": the five subscriptions exist and the queries that follow them were made.
 */
export async function load(page: Page, path: string, stage: StartUpStage = 'caught-up') {
  await page.goto(path, { waitUntil: 'load' });
  await page.locator('.card, h1').first().waitFor();
  if (stage === 'caught-up') {
    await page.waitForFunction(() => {
      const shell = (window as any).__fakeShell;
      return (
        shell.listeners.length === 5 &&
        shell.calls.filter((c: Call) => c.cmd === 'get_server_status').length === 2
      );
    });
  }
  // The clock ran freely while the page loaded; from here on tests move it by hand.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

export async function screenshot(page: Page, name: string) {
  await mkdir(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}
