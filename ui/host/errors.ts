// The text of a failure, wherever it comes from: the core rejects with the error text itself (a
// string), page code throws Error objects, and some libraries reject with plain objects that carry
// a `message`. The one place that turns any of these into text.

/** The failure's text: a string as it is, else a string `message`, else `fallback`. */
export function errorText(e: unknown, fallback = ''): string {
  if (typeof e === 'string') return e
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message
  }
  return fallback
}

/** The failure as an Error: an Error as it is, anything else wrapped around its text. */
export function toError(e: unknown): Error {
  return e instanceof Error ? e : new Error(errorText(e, String(e)))
}
