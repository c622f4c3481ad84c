// Texts of the account pop-over and the live counter.
import { t } from '@/base/i18n'
import { titleKeyOf } from '../pages'

/** LLM usage: "0" for nothing, "1.2K" from 1000 on, followed by " Token". */
export function formatLlmUsage(figure: string | number): string {
  const n = Number(figure)
  let text: string
  if (!Number.isFinite(n) || n <= 0) text = '0'
  else if (n >= 1000) text = `${(n / 1000).toFixed(1)}K`
  else text = String(n)
  return `${text} Token`
}

/** Speech usage in kilobytes, always: "2.0 KB"; nothing gives "0 B". */
export function formatTtsUsage(figure: string | number): string {
  const n = Number(figure)
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  return `${(n / 1024).toFixed(1)} KB`
}

/** "0小时 2分钟 5秒" for 125 seconds (no padding). */
export function formatDuration(seconds: number): string {
  const h = Math.floor(seconds / 3600)
  const m = Math.floor((seconds % 3600) / 60)
  const s = seconds % 60
  return `${h}${t('common.unit.hour')} ${m}${t('common.unit.minute')} ${s}${t('common.unit.second')}`
}

/** The title of a page key (from the page registry); any other key gives the home page's. */
export function pageTitle(key: string): string {
  return t(titleKeyOf(key))
}
