// Rows of the generated-content and reply lists: built from a day's index or the reply queue,
// marked against the engine's queues, filtered, ordered and cut into pages.
import type { AudioIndex, QueueItem } from '../project/audioStore'

export const PAGE_SIZE = 50

export interface ContentRow {
  type: string
  text: string
  path: string
  played: boolean
  /** position of the row's text in the relevant queue, or null */
  queueIndex: number | null
  isPlaying: boolean
}

const DAY = /^\d{4}-\d{2}-\d{2}$/

/** The day folder a queue item's path lies in ("…/2026-12-30/3.mp3" → "2026-12-30"), or null. */
export function dayOfPath(path: string): string | null {
  const parts = path.split(/[\\/]/)
  parts.pop()
  for (let i = parts.length - 1; i >= 0; i--) if (DAY.test(parts[i])) return parts[i]
  return null
}

/** The date to show: the first queued item's day, else today, else the newest listed day. */
export function pickDate(dates: readonly string[], queue: readonly QueueItem[], today: string): string | null {
  const queued = queue.length ? dayOfPath(queue[0].path) : null
  if (queued && dates.includes(queued)) return queued
  if (dates.includes(today)) return today
  return dates[0] ?? null
}

/** One row per index member in file order; a text already taken is dropped. */
export function rowsFromIndex(index: AudioIndex, pathOf: (name: string) => string, played: ReadonlySet<string>): ContentRow[] {
  const rows: ContentRow[] = []
  const taken = new Set<string>()
  for (const [name, raw] of index) {
    const e = (raw && typeof raw === 'object' ? raw : {}) as { text?: unknown; type?: unknown }
    const text = typeof e.text === 'string' ? e.text : ''
    if (taken.has(text)) continue
    taken.add(text)
    rows.push({
      type: typeof e.type === 'string' ? e.type : '',
      text,
      path: pathOf(name),
      played: played.has(text),
      queueIndex: null,
      isPlaying: false,
    })
  }
  return rows
}

/** Refreshes the marks in place from the engine's state. */
export function markRows(rows: ContentRow[], queue: readonly QueueItem[], played: ReadonlySet<string>, playing: string): void {
  const firstAt = new Map<string, number>()
  queue.forEach((q, i) => {
    if (!firstAt.has(q.text)) firstAt.set(q.text, i)
  })
  for (const r of rows) {
    r.queueIndex = firstAt.get(r.text) ?? null
    r.played = played.has(r.text)
    r.isPlaying = playing !== '' && r.text === playing
  }
}

export function filterRows(rows: readonly ContentRow[], search: string): ContentRow[] {
  const s = search.trim().toLowerCase()
  if (!s) return rows.slice()
  return rows.filter((r) => r.text.toLowerCase().includes(s) || r.type.toLowerCase().includes(s))
}

/** Playing first, then queued by queue position, then unplayed before played; ties by category. */
export function orderRows(rows: readonly ContentRow[], locale: string): ContentRow[] {
  const collator = new Intl.Collator(locale)
  const rank = (r: ContentRow) => (r.isPlaying ? 0 : r.queueIndex !== null ? 1 : r.played ? 3 : 2)
  return rows.slice().sort((a, b) => {
    const d = rank(a) - rank(b)
    if (d) return d
    if (rank(a) === 1) return a.queueIndex! - b.queueIndex!
    return collator.compare(a.type, b.type)
  })
}

export function pageOf<T>(rows: readonly T[], page: number, size = PAGE_SIZE): T[] {
  return rows.slice((page - 1) * size, page * size)
}

/** The "序号" column: the queue position + 1 for a queued row, else its place on the page + 1. */
export function ordinal(row: ContentRow, placeOnPage: number): number {
  return row.queueIndex !== null ? row.queueIndex + 1 : placeOnPage + 1
}
