// Layout and look in a wide and a narrow window, stacking, and the screenshots CI keeps.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openControlPage, screenshot, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const box = async (page: Page, selector: string) => (await page.locator(selector).first().boundingBox())!;
const styleOf = (page: Page, selector: string, ...names: string[]) =>
  page.locator(selector).first().evaluate(
    (el, props) => Object.fromEntries(props.map((p) => [p, getComputedStyle(el).getPropertyValue(p)])),
    names
  );

const known = { get_proxy_state: { value: { status: true, ip: '192.168.1.20' } } };
const notice = { error_code: 'ERR002', error_message: 'Velkor failed to connect to Quorvix', payload: null };
const serverDown = { port: 14115, is_running: false, error_reason: 'port_already_in_use' };

describe('an 800 px wide window', () => {
  it('centres a 440 px card whose 320 px content box holds the logo and the switch', async () => {
    const c = await openControlPage(h, { width: 800, height: 600, answers: known });
    const { page } = c;
    const card = await box(page, '.card');
    expect(card.width).toBe(440);
    expect(card.x).toBe(180);
    expect(card.y + card.height / 2).toBeCloseTo(300, 0);
    expect(await styleOf(page, '.card', 'padding', 'border-radius', 'box-shadow', 'background-color')).toEqual({
      padding: '48px 60px',
      'border-radius': '16px',
      'box-shadow': 'rgba(63, 44, 6, 0.18) 0px 12px 28px 0px',
      'background-color': 'rgb(251, 250, 248)'
    });

    const logo = await box(page, '.brand-logo');
    const subtitle = await box(page, '.subtitle');
    expect(logo.width).toBe(320);
    expect(logo.height).toBeCloseTo((320 * 73) / 281, 0);
    expect(subtitle.x - logo.x).toBe(16);
    expect((await box(page, '.toggle-group')).width).toBe(320);
    const [first, second] = await page.locator('.toggle-button').all();
    expect((await first.boundingBox())!.width).toBeCloseTo((await second.boundingBox())!.width, 1);

    const select = await box(page, '.language-select-wrap');
    expect(card.x + card.width - (select.x + select.width)).toBeCloseTo(16, 0);
    expect(select.y - card.y).toBeCloseTo(16, 0);

    expect(await styleOf(page, 'body', 'background-color', 'color', 'margin', 'font-family')).toEqual({
      'background-color': 'rgb(236, 185, 102)',
      color: 'rgb(39, 52, 77)',
      margin: '0px',
      'font-family':
        '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Oxygen, Ubuntu, Cantarell, "Open Sans", "Helvetica Neue", sans-serif'
    });
    expect(await styleOf(page, '.toggle-active', 'background-color', 'color', 'box-shadow')).toEqual({
      'background-color': 'rgb(13, 71, 161)',
      color: 'rgb(255, 255, 255)',
      'box-shadow': 'rgba(255, 255, 255, 0.08) 0px 0px 0px 1px inset'
    });
    expect(await styleOf(page, '.status', 'font-style', 'font-size', 'color', 'gap')).toEqual({
      'font-style': 'italic',
      'font-size': '15.52px',
      color: 'rgb(63, 111, 189)',
      gap: '4.8px'
    });
    expect(await styleOf(page, '.language-select', 'appearance', 'border-radius', 'font-size')).toEqual({
      appearance: 'none',
      'border-radius': '999px',
      'font-size': '12px'
    });
    expect(
      await styleOf(page, '.app-footer', 'position', 'right', 'bottom', 'pointer-events', 'user-select', 'z-index')
    ).toEqual({
      position: 'fixed',
      right: '12px',
      bottom: '8px',
      'pointer-events': 'none',
      'user-select': 'none',
      'z-index': '5'
    });

    await c.fire('proxy/errors', notice);
    await screenshot(page, 'control-800');
    const toast = await box(page, '.toast');
    expect(toast.x).toBeCloseTo(7.2, 0);
    expect(toast.width).toBeCloseTo(800 - 2 * 7.2, 0);
    expect(toast.height).toBeGreaterThanOrEqual(3.9 * 16 - 0.5);
    expect(toast.y + toast.height).toBe(600);
    const stripe = await page.locator('.toast').evaluate((el) => {
      const { width, backgroundColor } = getComputedStyle(el, '::before');
      return { width, backgroundColor };
    });
    expect(parseFloat(stripe.width)).toBeCloseTo(8.8, 1);
    expect(stripe.backgroundColor).toBe('rgb(255, 44, 44)');
    expect(c.consoleErrors).toEqual([]);
    expect(await c.policyViolations()).toEqual([]);
    await c.context.close();
  });

  it('draws both dialogs above the notices, the server dialog on top, and the footer lets clicks through', async () => {
    const c = await openControlPage(h, { width: 800, height: 600, answers: known });
    const { page } = c;
    const hit = (x: number, y: number) =>
      page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[class]')?.className ?? '', [x, y]);

    await c.fire('proxy/errors', notice);
    const footer = await box(page, '.app-footer');
    // The footer lies over the notice; the click point falls through it to the notice.
    expect(await hit(footer.x + 2, footer.y + footer.height / 2)).not.toContain('app-footer');

    await c.fire('app/close-requested', null);
    const modal = await box(page, '.modal');
    expect(modal.width).toBe(320);
    expect(await hit(400, 595)).toContain('modal-backdrop');
    await screenshot(page, 'close-dialog-800');

    await c.fire('server/status', serverDown);
    expect(await hit(400, 300)).toMatch(/modal-server-error/);
    expect(await hit(400, 595)).toContain('modal-backdrop-server-error');
    expect(await styleOf(page, '.modal-backdrop-server-error', 'z-index', 'background-color')).toEqual({
      'z-index': '1300',
      'background-color': 'rgba(23, 76, 150, 0.42)'
    });
    expect(await styleOf(page, '.modal-backdrop:not(.modal-backdrop-server-error)', 'z-index')).toEqual({
      'z-index': '1200'
    });
    expect(await styleOf(page, '.toast-container', 'z-index')).toEqual({ 'z-index': '1000' });
    await c.context.close();
  });

  it('shows the turning spinner while a retry runs', async () => {
    const c = await openControlPage(h, {
      width: 800,
      height: 600,
      answers: { get_server_status: { value: serverDown } }
    });
    const { page } = c;
    await screenshot(page, 'server-dialog-800');
    await page.locator('.btn-retry-server').click();
    // The opacity eases over 0.15 s of real time (CSS transitions ignore the page's clock).
    await expect
      .poll(() => styleOf(page, '.btn-retry-server', 'opacity', 'cursor'))
      .toEqual({ opacity: '0.85', cursor: 'wait' });
    const spinner = await styleOf(
      page,
      '.retry-spinner',
      'width',
      'animation-duration',
      'animation-timing-function',
      'animation-iteration-count',
      'border-top-color'
    );
    expect(parseFloat(spinner.width)).toBeCloseTo(17.6, 1);
    expect({ ...spinner, width: undefined }).toEqual({
      width: undefined,
      'animation-duration': '0.7s',
      'animation-timing-function': 'linear',
      'animation-iteration-count': 'infinite',
      'border-top-color': 'rgb(255, 255, 255)'
    });
    await screenshot(page, 'server-dialog-retrying-800');
    await c.context.close();
  });
});

describe('a 400 px wide window', () => {
  it('applies the narrow rules: full-width card, smaller padding, switch at most 286 px', async () => {
    const c = await openControlPage(h, { width: 400, height: 700, answers: known });
    const { page } = c;
    const card = await box(page, '.card');
    expect(card.x).toBe(16);
    expect(card.width).toBe(368);
    expect(await styleOf(page, '.card', 'padding')).toEqual({ padding: '29.6px 20px 32px' });
    expect(await styleOf(page, '.container', 'padding')).toEqual({ padding: '22.4px 16px' });
    expect((await box(page, '.toggle-group')).width).toBe(286);
    const select = await box(page, '.language-select-wrap');
    expect(card.x + card.width - (select.x + select.width)).toBeCloseTo(12.8, 0);
    expect(select.y - card.y).toBeCloseTo(12.8, 0);
    expect((await box(page, '.brand-logo')).width).toBe(328);

    await c.fire('proxy/errors', {
      ...notice,
      error_code: 'ERR003'
    });
    // A long message wraps and makes the notice taller than its minimum.
    expect((await box(page, '.toast')).height).toBeGreaterThan(3.9 * 16);
    await screenshot(page, 'control-400');
    await c.context.close();
  });

  it('makes dialogs 92 % of a window narrower than 348 px', async () => {
    const c = await openControlPage(h, { width: 340, height: 640 });
    await c.fire('app/close-requested', null);
    expect((await box(c.page, '.modal')).width).toBeCloseTo(340 * 0.92, 1);
    await c.context.close();
  });
});
