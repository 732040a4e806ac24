import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  LOCALE_STORAGE_KEY,
  availableLocales,
  initLocale,
  interpolate,
  locale,
  normalizeLocale,
  resolveKey,
  setLocale,
  t,
  translate
} from '../../src/lib/i18n';
import { translations } from '../../src/lib/translations';

function leafKeys(tree: object, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === 'string' ? [prefix + name] : leafKeys(value, `${prefix}${name}.`)
  );
}

describe('tables', () => {
  it('hold the same 24 keys in both languages, with plain blanks and full stops', () => {
    const en = leafKeys(translations.en);
    expect(en).toHaveLength(24);
    expect(leafKeys(translations.fr)).toEqual(en);
    const texts = JSON.stringify(translations);
    expect(texts).not.toMatch(/[\u00a0\u202f\u2026\u2019]/);
  });

  it('lists the languages "en" then "fr", as a fresh copy each time', () => {
    const codes = availableLocales();
    expect(codes).toEqual(['en', 'fr']);
    codes.push('de' as never);
    expect(availableLocales()).toEqual(['en', 'fr']);
  });
});

describe('normalizeLocale', () => {
  it.each([
    ['fr-CA', 'fr'],
    ['FR', 'fr'],
    ['fr', 'fr'],
    ['Fr_BE', 'fr'],
    ['en-GB', 'en'],
    ['de-DE', 'en'],
    ['', 'en'],
    ['f', 'en'],
    [' fr', 'en'],
    [null, 'en'],
    [undefined, 'en']
  ])('%j gives %s', (tag, code) => {
    expect(normalizeLocale(tag)).toBe(code);
  });
});

describe('resolveKey', () => {
  it('gives texts, groups, or nothing once the path leaves the tree', () => {
    expect(resolveKey(translations.en, 'app.meta.title')).toBe('Quorvix Proxy');
    expect(resolveKey(translations.en, 'app.meta')).toBe(translations.en.app.meta);
    expect(resolveKey(translations.en, 'app.meta.title.more')).toBeUndefined();
    expect(resolveKey(translations.en, 'app.nothing.here')).toBeUndefined();
    expect(resolveKey(translations.en, 'constructor')).toBeUndefined();
  });
});

describe('translate', () => {
  it.each([
    ['fr', 'app.proxy.ip', { ip: '192.168.1.20' }, 'IP robot: 192.168.1.20'],
    ['en', 'app.proxy.ip', undefined, 'Robot IP: {{ip}}'],
    ['en', 'app.proxy.ip', {}, 'Robot IP: '],
    ['en', 'app.proxy.ip', { ip: null }, 'Robot IP: '],
    [
      'en',
      'app.proxy.server.port_in_use',
      { port: 14115 },
      'Port 14115 is already in use. Stop the other program using it, then try again.'
    ],
    ['en', 'app.proxy.version_label', { version: '1.0.0' }, 'Application version 1.0.0'],
    ['fr', 'app.proxy.close_modal.question', undefined, 'Fermer Quorvix Proxy ?'],
    ['fr', 'app.proxy.server.retrying', undefined, 'Nouvel essai...'],
    // Groups, over-long keys, unknown keys and the empty key give the key itself.
    ['en', 'app.meta', undefined, 'app.meta'],
    ['fr', 'app.meta.title.extra', undefined, 'app.meta.title.extra'],
    ['fr', 'app.unknown', { x: 1 }, 'app.unknown'],
    ['en', '', undefined, '']
  ] as const)('%s %s %j', (code, key, values, text) => {
    expect(translate(code, key, values as Record<string, unknown> | undefined)).toBe(text);
  });

  it('ends the notice text with the code, with the French blank before the colon', () => {
    expect(translate('en', 'app.errors.internal', { code: 'ERR002' })).toMatch(/\(code: ERR002\)$/);
    expect(translate('fr', 'app.errors.internal', { code: 'ERR002' })).toMatch(/\(code : ERR002\)$/);
  });

  it('falls back to English only for keys the chosen table lacks', () => {
    (translations.en.app.meta as Record<string, unknown>).only_in_test = 'English only';
    (translations.fr.app.proxy as Record<string, unknown>).empty_in_test = '';
    (translations.en.app.proxy as Record<string, unknown>).empty_in_test = 'not used';
    try {
      expect(translate('fr', 'app.meta.only_in_test')).toBe('English only');
      // An empty text in the chosen table is a result, not a gap.
      expect(translate('fr', 'app.proxy.empty_in_test')).toBe('');
    } finally {
      delete (translations.en.app.meta as Record<string, unknown>).only_in_test;
      delete (translations.fr.app.proxy as Record<string, unknown>).empty_in_test;
      delete (translations.en.app.proxy as Record<string, unknown>).empty_in_test;
    }
  });
});

describe('interpolate', () => {
  it.each([
    ['{{a}} and {{b}}', { a: 1, b: true }, '1 and true'],
    ['{{a}}', { a: '{{b}}', b: 'x' }, '{{b}}'],
    ['{{ a }} {{a-b}} {{}}', { a: 1 }, '{{ a }} {{a-b}} {{}}'],
    ['{{Name}}', { name: 'x' }, ''],
    ['{{toString}}', {}, ''],
    ['{{n_1}}', { n_1: false }, 'false']
  ])('%s with %j gives %j', (text, values, result) => {
    expect(interpolate(text, values)).toBe(result);
  });
});

describe('choosing the language', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    locale.set('en');
  });

  function fakeBrowser(language: string, stored: Record<string, string> = {}) {
    const store = new Map(Object.entries(stored));
    const localStorage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v)
    };
    vi.stubGlobal('window', {});
    vi.stubGlobal('navigator', { language });
    vi.stubGlobal('localStorage', localStorage);
    return store;
  }

  it.each([
    ['fr-FR', {}, 'fr'],
    ['fr-FR', { [LOCALE_STORAGE_KEY]: 'en' }, 'en'],
    ['en-US', { [LOCALE_STORAGE_KEY]: 'FR' }, 'fr'],
    ['fr-FR', { [LOCALE_STORAGE_KEY]: 'de' }, 'en'],
    ['fr-FR', { [LOCALE_STORAGE_KEY]: '' }, 'fr']
  ])('browser %s with storage %j starts in %s and stores nothing', (language, stored, code) => {
    const store = fakeBrowser(language, stored);
    expect(initLocale()).toBe(code);
    expect(get(locale)).toBe(code);
    expect(Object.fromEntries(store)).toEqual(stored);
  });

  it('uses English when there is no browser window', () => {
    vi.stubGlobal('navigator', { language: 'fr-FR' });
    expect(initLocale()).toBe('en');
  });

  it('stores every pick, even an unchanged one, and redraws through t', () => {
    const store = fakeBrowser('en-US');
    expect(setLocale('fr')).toBe('fr');
    expect(store.get(LOCALE_STORAGE_KEY)).toBe('fr');
    expect(get(t)('app.proxy.controls.enabled')).toBe('Activé');
    store.clear();
    setLocale('fr');
    expect(store.get(LOCALE_STORAGE_KEY)).toBe('fr');
  });

  it('keeps working when local storage refuses access', () => {
    vi.stubGlobal('window', {});
    vi.stubGlobal('navigator', { language: 'fr-BE' });
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      }
    });
    expect(initLocale()).toBe('fr');
    expect(setLocale('en')).toBe('en');
  });
});
