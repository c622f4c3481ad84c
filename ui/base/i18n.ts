// Message tables and the lookup `t`. Every visible text of the page goes through `t`.
import { ref } from 'vue'
import zhCN from './locales/zh-CN'
import zhTW from './locales/zh-TW'
import en from './locales/en'

export const DEFAULT_LOCALE = 'zh-CN'
const LOCALE_KEY = 'locale'

export const messages: Record<string, Record<string, string>> = {
  'zh-CN': zhCN,
  'zh-TW': zhTW,
  en,
}

export const availableLocales = [
  { value: 'zh-CN', label: '简体中文' },
  { value: 'zh-TW', label: '繁體中文' },
  { value: 'en', label: 'English' },
] as const

function storedLocale(): string {
  try {
    const v = localStorage.getItem(LOCALE_KEY)
    return v ? v : DEFAULT_LOCALE
  } catch {
    return DEFAULT_LOCALE
  }
}

/** The current locale code; read from storage once at start, changed only by `setLocale`. */
export const currentLocale = ref<string>(storedLocale())

const has = (table: Record<string, string>, key: string) => Object.prototype.hasOwnProperty.call(table, key)

/** The text of `key` in the current locale, else in zh-CN, else the key itself. */
export function t(key: string): string {
  const table = messages[currentLocale.value] ?? messages[DEFAULT_LOCALE]
  if (has(table, key)) return table[key]
  const fallback = messages[DEFAULT_LOCALE]
  if (has(fallback, key)) return fallback[key]
  return key
}

/** Switches the locale (the code is not checked) and remembers it. */
export function setLocale(code: string): void {
  currentLocale.value = code
  try {
    localStorage.setItem(LOCALE_KEY, code)
  } catch {
    // storage unavailable: the choice lasts until reload
  }
}

/** Re-reads the stored locale (tests; the page reads it once at start). */
export function reloadLocaleForTest(): void {
  currentLocale.value = storedLocale()
}
