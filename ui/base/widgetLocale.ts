// The widget set's own texts (empty tables, select placeholders, pagination) in the page's language.
import { computed } from 'vue'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import zhTw from 'element-plus/es/locale/lang/zh-tw'
import en from 'element-plus/es/locale/lang/en'
import { currentLocale, DEFAULT_LOCALE } from './i18n'

const tables = { 'zh-CN': zhCn, 'zh-TW': zhTw, en } as const

export const widgetLocale = computed(
  () => tables[currentLocale.value as keyof typeof tables] ?? tables[DEFAULT_LOCALE],
)
