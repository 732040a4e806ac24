// Start-up against the shell's bridge: the queries, the subscriptions, the server dialog.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openControlPage, runningServer, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const events = ['proxy/status', 'proxy/ip', 'proxy/errors', 'app/close-requested', 'server/status'];
const portInUse = { port: 14115, is_running: false, error_reason: 'port_already_in_use' };

describe('start-up in the shell', () => {
  it('queries the three values at once, then subscribes to the five events in order', async () => {
    // Slow answers show whether the three queries wait for each other.
    const c = await openControlPage(h, {
      answers: {
        get_proxy_state: { value: { status: true, ip: '192.168.1.20' }, delayMs: 100 },
        get_server_status: { value: runningServer, delayMs: 100 },
        'plugin:app|version': { value: '1.0.0', delayMs: 100 }
      }
    });
    const calls = await c.calls();
    const queries = calls.slice(0, 3);
    expect(queries.map((x) => x.cmd).sort()).toEqual(
      ['get_proxy_state', 'get_server_status', 'plugin:app|version'].sort()
    );
    // The third is made while the first two still wait for their answers: on a machine of
    // any speed, not within some time.
    expect(queries.map((x) => x.unanswered)).toEqual([0, 1, 2]);
    const listens = calls.filter((x) => x.cmd === 'plugin:event|listen');
    expect(listens.map((x) => x.args)).toEqual(
      events.map((event) => ({ event, target: { kind: 'Any' }, handler: expect.any(Number) }))
    );
    // No command beyond the start-up queries and their repeat once subscribed.
    expect(calls.filter((x) => !x.cmd.startsWith('plugin:')).map((x) => x.cmd).sort()).toEqual([
      'get_proxy_state',
      'get_proxy_state',
      'get_server_status',
      'get_server_status'
    ]);

    const { page } = c;
    await expect.poll(() => page.title()).toBe('Quorvix Proxy');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.locator('.status-text').textContent()).toContain('The proxy is enabled');
    expect(await page.locator('.status-icon img').getAttribute('src')).toBe('/valid.svg');
    expect(await page.locator('.toggle-active').textContent()).toContain('Enabled');
    expect(await page.locator('.app-footer').innerText()).toMatch(/Robot IP: 192\.168\.1\.20\s+v1\.0\.0/);
    expect(await page.getByLabel('Application version 1.0.0').textContent()).toBe('v1.0.0');
    expect(await page.locator('.modal-backdrop').count()).toBe(0);
    expect(await c.policyViolations()).toEqual([]);
    expect(c.consoleErrors).toEqual([]);
    await c.context.close();
  });

  it.each([
    [portInUse, 'Port 14115 is already in use. Stop the other program using it, then try again.'],
    [
      { port: 14115, is_running: false, error_reason: null },
      'An error occurred while starting the local proxy server. You can try again.'
    ]
  ])('shows the server dialog for %j', async (status, text) => {
    const c = await openControlPage(h, { answers: { get_server_status: { value: status } } });
    const { page } = c;
    const dialog = page.getByRole('alertdialog', { name: 'Local server could not start' });
    expect(await dialog.getAttribute('aria-modal')).toBe('true');
    expect(await page.locator('#server-error-desc').textContent()).toContain(text);
    expect(await dialog.getAttribute('aria-describedby')).toBe('server-error-desc');

    // Neither a key nor a click outside the box closes it; only a running server does.
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    expect(await dialog.count()).toBe(1);
    await c.fire('server/status', runningServer);
    expect(await dialog.count()).toBe(0);
    await c.context.close();
  });

  it('catches up with a server that finished starting before the subscriptions existed', async () => {
    const c = await openControlPage(h, {
      answers: { get_server_status: [{ value: portInUse }, { value: runningServer }] }
    });
    await expect.poll(() => c.page.locator('.modal-backdrop').count()).toBe(0);
    await c.context.close();
  });

  it('lets an event win over a late answer of the repeated query', async () => {
    const c = await openControlPage(h, {
      answers: {
        get_server_status: [{ value: runningServer }, { value: portInUse, delayMs: 5000 }],
        get_proxy_state: [{ value: { status: false, ip: null } }, { value: { status: false, ip: null }, delayMs: 5000 }]
      }
    });
    await c.fire('server/status', portInUse);
    await c.fire('proxy/status', { status: true });
    await c.fire('server/status', runningServer);
    await c.page.clock.runFor(5000);
    expect(await c.page.locator('.modal-backdrop').count()).toBe(0);
    expect(await c.page.locator('.toggle-active').textContent()).toContain('Enabled');
    await c.context.close();
  });

  it('stops after a failed state query: initial state, no subscription', async () => {
    const c = await openControlPage(h, {
      waitFor: 'rendered',
      answers: { get_proxy_state: { reject: 'boom' }, get_server_status: { value: portInUse } }
    });
    await expect.poll(async () => (await c.calls()).length).toBe(3);
    expect((await c.calls('plugin:event|listen')).length).toBe(0);
    expect(await c.page.locator('.modal-backdrop').count()).toBe(0);
    expect(await c.page.locator('.app-footer').count()).toBe(0);
    expect(await c.page.locator('.toggle-active').textContent()).toContain('Disabled');
    await c.context.close();
  });

  it('hides the footer when neither an address nor a version is known', async () => {
    const c = await openControlPage(h, {
      answers: { 'plugin:app|version': { reject: 'no version' } }
    });
    const footer = c.page.locator('.app-footer');
    expect(await footer.count()).toBe(0);
    await c.fire('proxy/ip', { ip: '10.0.0.5' });
    expect(await footer.innerText()).toBe('Robot IP: 10.0.0.5');
    await c.fire('proxy/ip', { ip: null });
    expect(await footer.count()).toBe(0);
    await c.context.close();
  });
});

describe('outside the shell', () => {
  it('shows "preview", follows the language, and its buttons do nothing', async () => {
    const c = await openControlPage(h, { answers: null, locale: 'fr-CA' });
    const { page } = c;
    expect(await page.locator('.app-footer').innerText()).toBe('vpreview');
    expect(await page.locator('.status-text').textContent()).toContain('Le proxy est désactivé');
    await page.getByRole('button', { name: 'Activé', exact: true }).click();
    expect(await page.locator('.toggle-active').textContent()).toContain('Désactivé');
    expect(c.consoleErrors).toEqual([]);
    expect(await c.policyViolations()).toEqual([]);
    await c.context.close();
  });

  it('routes other paths to the error page', async () => {
    const c = await openControlPage(h, { answers: null, path: '/elsewhere' });
    expect(await c.page.locator('h1').textContent()).toBe('404');
    expect(await c.page.locator('p').textContent()).toBe('Not Found');
    await c.context.close();
  });
});
