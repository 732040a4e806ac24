// What the user's clicks invoke, and how the page follows the events that answer them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openControlPage, runningServer, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const serverDown = { port: 14115, is_running: false, error_reason: 'port_already_in_use' };
const ownCommands = async (c: Awaited<ReturnType<typeof openControlPage>>) =>
  (await c.calls())
    .map((x) => x.cmd)
    .filter((cmd) => !cmd.startsWith('plugin:') && !cmd.startsWith('get_'));

describe('the switch', () => {
  it('invokes only the command that changes the state, and moves only on "proxy/status"', async () => {
    const c = await openControlPage(h);
    const { page } = c;
    const enabled = page.getByRole('button', { name: 'Enabled' });
    const disabled = page.getByRole('button', { name: 'Disabled' });
    expect(await page.getByRole('group', { name: 'Proxy state' }).count()).toBe(1);

    await disabled.click();
    expect(await ownCommands(c)).toEqual([]);
    await enabled.click();
    expect(await ownCommands(c)).toEqual(['start_proxy']);
    // The click alone changes nothing on screen.
    expect(await disabled.getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('.status-text').textContent()).toContain('The proxy is disabled');

    await c.fire('proxy/status', { status: true });
    expect(await enabled.getAttribute('aria-pressed')).toBe('true');
    expect(await enabled.getAttribute('class')).toContain('toggle-active');
    expect(await disabled.getAttribute('class')).not.toContain('toggle-active');
    expect(await page.locator('.status-icon img').getAttribute('src')).toBe('/valid.svg');
    await enabled.click();
    expect(await ownCommands(c)).toEqual(['start_proxy']);
    await disabled.click();
    expect(await ownCommands(c)).toEqual(['start_proxy', 'stop_proxy']);
    await c.context.close();
  });
});

describe('the Retry button', () => {
  it('turns two quick clicks into one command, 300 ms after the first', async () => {
    const c = await openControlPage(h, {
      answers: { get_server_status: { value: serverDown }, retry_start_server: { value: null, delayMs: 200 } }
    });
    const { page } = c;
    const retry = page.locator('.btn-retry-server');
    expect(await retry.textContent()).toContain('Retry');
    const clickedAt = await page.evaluate(() => Date.now());
    await retry.click();
    await retry.click({ force: true });
    expect(await retry.isDisabled()).toBe(true);
    expect(await page.locator('.retry-spinner').count()).toBe(1);
    expect(await retry.textContent()).toContain('Retrying...');

    await page.clock.runFor(299);
    expect(await c.calls('retry_start_server')).toEqual([]);
    await page.clock.runFor(1);
    const calls = await c.calls('retry_start_server');
    expect(calls.map((x) => x.at - clickedAt)).toEqual([300]);
    expect(calls[0].args).toBeUndefined();
    // Still retrying while the command runs; idle again once it answered.
    expect(await retry.isDisabled()).toBe(true);
    await page.clock.runFor(200);
    await expect.poll(() => retry.isDisabled()).toBe(false);
    expect(await page.locator('.retry-spinner').count()).toBe(0);

    await c.fire('server/status', runningServer);
    expect(await page.locator('.modal-backdrop').count()).toBe(0);
    await c.context.close();
  });

  it('shows nothing for a refused retry and can be used again', async () => {
    const c = await openControlPage(h, {
      answers: {
        get_server_status: { value: serverDown },
        retry_start_server: { reject: 'server is already running' }
      }
    });
    const { page } = c;
    const retry = page.locator('.btn-retry-server');
    await retry.click();
    await page.clock.runFor(300);
    await expect.poll(() => retry.isDisabled()).toBe(false);
    expect(await page.locator('.modal-server-error').count()).toBe(1);
    await retry.click();
    await page.clock.runFor(300);
    expect((await c.calls('retry_start_server')).length).toBe(2);
    expect(c.consoleErrors).toEqual([]);
    await c.context.close();
  });
});

describe('notices', () => {
  const error = (code: string) => ({
    error_code: code,
    error_message: 'Velkor failed to connect to Quorvix',
    payload: null
  });

  it('stack oldest first and leave 10 s after their own arrival, or at their ×', async () => {
    const c = await openControlPage(h);
    const { page } = c;
    const toasts = page.getByRole('alert');
    const codes = async () =>
      (await page.locator('.toast-message').allTextContents()).map((text) => text.match(/ERR\d+/)?.[0]);

    await c.fire('proxy/errors', error('ERR001'));
    await page.clock.runFor(1000);
    await c.fire('proxy/errors', error('ERR002'));
    await page.clock.runFor(1000);
    await c.fire('proxy/errors', error('ERR003'));
    expect(await codes()).toEqual(['ERR001', 'ERR002', 'ERR003']);
    expect(await toasts.first().textContent()).toContain(
      'Please verify your wifi connection and stability. Velkor failed to connect to Quorvix. (code: ERR001)'
    );
    expect(await page.locator('.toast-message').first().textContent()).not.toContain('!');

    // Newest lowest, 10px apart.
    const boxes = await Promise.all([0, 1, 2].map((i) => toasts.nth(i).boundingBox()));
    expect(boxes[1]!.y - (boxes[0]!.y + boxes[0]!.height)).toBeCloseTo(10, 0);
    expect(boxes[2]!.y).toBeGreaterThan(boxes[1]!.y);

    await toasts.nth(1).getByRole('button', { name: 'Close' }).click();
    expect(await codes()).toEqual(['ERR001', 'ERR003']);

    await page.clock.runFor(8000); // 10 s after the first
    expect(await codes()).toEqual(['ERR003']);
    await page.clock.runFor(1999);
    expect(await codes()).toEqual(['ERR003']);
    await page.clock.runFor(1);
    expect(await codes()).toEqual([]);
    await c.context.close();
  });
});

describe('the close dialog', () => {
  it('opens on request, closes on Cancel and ×, and confirms once', async () => {
    const c = await openControlPage(h);
    const { page } = c;
    const dialog = page.getByRole('dialog', {
      name: 'Closing Quorvix Proxy will disconnect Quorvix from the robot.'
    });
    expect(await dialog.count()).toBe(0);

    await c.fire('app/close-requested', null);
    await c.fire('app/close-requested', null);
    expect(await dialog.count()).toBe(1);
    expect(await dialog.getAttribute('aria-modal')).toBe('true');
    expect(await dialog.locator('.modal-question').textContent()).toBe('Close Quorvix Proxy?');
    // Its backdrop does not react to clicks.
    await page.mouse.click(5, 5);
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    expect(await dialog.count()).toBe(0);

    await c.fire('app/close-requested', null);
    await dialog.getByRole('button', { name: 'Close' }).click();
    expect(await dialog.count()).toBe(0);

    await c.fire('app/close-requested', null);
    const confirm = dialog.locator('.btn-confirm');
    expect(await confirm.textContent()).toContain('Confirm');
    await confirm.click();
    await confirm.click({ force: true });
    expect(await confirm.isDisabled()).toBe(true);
    expect(await confirm.textContent()).toContain('Closing...');
    expect(await ownCommands(c)).toEqual(['close_app']);

    // Cancel still works while the application is exiting; closing stays as it was.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    expect(await dialog.count()).toBe(0);
    await c.fire('app/close-requested', null);
    expect(await confirm.textContent()).toContain('Closing...');
    await confirm.click({ force: true });
    expect(await ownCommands(c)).toEqual(['close_app']);
    await c.context.close();
  });
});
