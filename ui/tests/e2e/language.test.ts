// The language: from the web view's language, from the stored choice, and at every pick.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { load, openControlPage, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const stored = (c: Awaited<ReturnType<typeof openControlPage>>) =>
  c.page.evaluate(() => localStorage.getItem('velkor.locale'));

describe('the language', () => {
  it('follows a French web view without storing anything, then remembers a pick', async () => {
    const c = await openControlPage(h, { locale: 'fr-FR' });
    const { page } = c;
    expect(await page.locator('html').getAttribute('lang')).toBe('fr');
    expect(await page.locator('.subtitle').textContent()).toBe(
      'Pour connecter votre robot à Quorvix, activer le proxy.'
    );
    expect(await page.getByRole('group', { name: 'Etat du proxy' }).count()).toBe(1);
    expect(await stored(c)).toBeNull();

    const select = page.getByRole('combobox', { name: 'Langue' });
    expect(await select.locator('option').allTextContents()).toEqual(['EN', 'FR']);
    expect(await select.inputValue()).toBe('fr');
    await select.selectOption('en');
    expect(await stored(c)).toBe('en');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.locator('.subtitle').textContent()).toBe(
      'To connect your robot to Quorvix, enable the proxy.'
    );

    // The stored choice wins over the web view's language at the next start.
    await load(page, '/');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.getByRole('combobox', { name: 'Language' }).inputValue()).toBe('en');
    await c.context.close();
  });

  it.each([
    ['FR', 'en-US', 'fr'],
    ['de', 'fr-FR', 'en'],
    ['', 'fr-FR', 'fr']
  ])('a stored %j with a web view in %s starts in %s', async (value, webViewLocale, lang) => {
    const c = await openControlPage(h, { locale: webViewLocale });
    await c.page.evaluate((v) => localStorage.setItem('velkor.locale', v), value);
    await load(c.page, '/');
    expect(await c.page.locator('html').getAttribute('lang')).toBe(lang);
    expect(await stored(c)).toBe(value);
    await c.context.close();
  });

  it('changes every text at once, open dialogs and notices included', async () => {
    const c = await openControlPage(h, {
      answers: {
        get_server_status: { value: { port: 14115, is_running: false, error_reason: 'port_already_in_use' } },
        get_proxy_state: { value: { status: false, ip: '192.168.1.20' } }
      }
    });
    const { page } = c;
    await c.fire('app/close-requested', null);
    for (const code of ['ERR004', 'ERR005']) {
      await c.fire('proxy/errors', { error_code: code, error_message: 'x', payload: null });
    }
    // The server dialog covers the selector, so the pick goes to the list directly.
    await page.locator('.language-select').selectOption('fr', { force: true });

    expect(await page.locator('.modal-server-error-title').textContent()).toContain(
      "Le serveur local n'a pas pu démarrer"
    );
    expect(await page.locator('.modal-server-error-body').textContent()).toContain(
      "Le port 14115 est déjà utilisé. Arrêtez l'autre programme qui l'utilise, puis réessayez."
    );
    expect(await page.locator('.btn-retry-server').textContent()).toContain('Réessayer');
    expect(await page.locator('.modal-warning').textContent()).toBe(
      'En fermant Quorvix Proxy vous perdrez la connexion entre Quorvix et le robot.'
    );
    expect(await page.locator('.btn-cancel').textContent()).toContain('Annuler');
    expect(await page.locator('.btn-confirm').textContent()).toContain('Confirmer');
    expect(await page.getByRole('button', { name: 'Fermer' }).count()).toBe(3);
    expect(await page.locator('.toast-message').allTextContents()).toEqual(
      ['ERR004', 'ERR005'].map(
        (code) =>
          `Veuillez vérifier votre connexion wifi et sa stabilité. Velkor n'a pas réussi à se connecter à Quorvix. (code : ${code})`
      )
    );
    expect(await page.locator('.app-footer').innerText()).toMatch(/^IP robot: 192\.168\.1\.20\s+v1\.0\.0$/);
    expect(await page.getByLabel("Version de l'application 1.0.0").count()).toBe(1);
    expect(await page.title()).toBe('Quorvix Proxy');
    await c.context.close();
  });
});
