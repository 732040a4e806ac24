// Text lookup and the page's language choice. Every text of the page goes through `t`,
// so a change of language redraws all of them at once.
import { derived, writable, type Readable } from 'svelte/store';
import { translations, type TranslationTree } from './translations';

export type LocaleCode = keyof typeof translations;
export type TranslationValues = Record<string, unknown>;
export type TranslateFn = (key: string, values?: TranslationValues) => string;

export const DEFAULT_LOCALE: LocaleCode = 'en';
export const LOCALE_STORAGE_KEY = 'velkor.locale';

const localeCodes = Object.keys(translations) as LocaleCode[];
const tables: Record<LocaleCode, TranslationTree> = translations;

export const locale = writable<LocaleCode>(DEFAULT_LOCALE);

export function availableLocales(): LocaleCode[] {
  return [...localeCodes];
}

function isLocaleCode(code: string): code is LocaleCode {
  return (localeCodes as string[]).includes(code);
}

/** Only the first two characters of the tag count: "fr-CA" and "Fr_BE" are French. */
export function normalizeLocale(tag: string | null | undefined): LocaleCode {
  if (tag === null || tag === undefined) return DEFAULT_LOCALE;
  const code = tag.slice(0, 2).toLowerCase();
  return isLocaleCode(code) ? code : DEFAULT_LOCALE;
}

/** Walks a dotted key; gives a text, a group, or undefined when the path leaves the tree. */
export function resolveKey(table: TranslationTree, key: string): string | TranslationTree | undefined {
  let current: string | TranslationTree | undefined = table;
  for (const part of key.split('.')) {
    // Own members only, so that names such as "constructor" never reach the prototype.
    if (typeof current !== 'object' || !Object.hasOwn(current, part)) return undefined;
    current = current[part];
  }
  return current;
}

const PLACEHOLDER = /\{\{(\w+)\}\}/g;

/** Replaces "{{name}}" placeholders in one pass; without a values object the text stays as is. */
export function interpolate(text: string, values?: TranslationValues | null): string {
  if (values === undefined || values === null) return text;
  return text.replace(PLACEHOLDER, (_match, name: string) => {
    const value = Object.hasOwn(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? '' : String(value);
  });
}

export function translate(code: LocaleCode, key: string, values?: TranslationValues): string {
  let found = resolveKey(tables[code], key);
  if (found === undefined) found = resolveKey(tables[DEFAULT_LOCALE], key);
  return typeof found === 'string' ? interpolate(found, values) : key;
}

export const t: Readable<TranslateFn> = derived(
  locale,
  (code) => (key: string, values?: TranslationValues) => translate(code, key, values)
);

export function applyLocale(tag: string | null | undefined): LocaleCode {
  const code = normalizeLocale(tag);
  locale.set(code);
  if (typeof document !== 'undefined') document.documentElement.lang = code;
  return code;
}

// Local storage can be missing or refuse access (private modes, full quota); the language
// choice is a convenience, so such failures only lose the remembered choice.
function storage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

/** The language selector's handler: applies the choice and remembers it. */
export function setLocale(tag: string): LocaleCode {
  const code = applyLocale(tag);
  try {
    storage()?.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // Not remembered; the page keeps working in the chosen language.
  }
  return code;
}

function readStoredLocale(): string | null {
  try {
    return storage()?.getItem(LOCALE_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Chooses the language at start: the stored choice, else the browser's language. */
export function initLocale(): LocaleCode {
  if (typeof window === 'undefined') return applyLocale(DEFAULT_LOCALE);
  const stored = readStoredLocale();
  if (stored) return applyLocale(stored);
  return applyLocale(typeof navigator === 'undefined' ? undefined : navigator.language);
}
