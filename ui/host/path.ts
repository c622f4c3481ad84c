// Folders of the program and path joining. The separator always comes from the core.
import { invoke } from './core'

/** The program's own folder. */
export function resourceDir(): Promise<string> {
  return invoke<string>('host:path.resource_dir')
}

export function appCacheDir(): Promise<string> {
  return invoke<string>('host:path.app_cache_dir')
}

export function appDataDir(): Promise<string> {
  return invoke<string>('host:path.app_data_dir')
}

/** Joins the parts with the core's separator (empty parts are skipped). */
export function join(...parts: string[]): Promise<string> {
  return invoke<string>('host:path.join', { parts })
}

let sepCache: Promise<string> | null = null
export function sep(): Promise<string> {
  sepCache ??= invoke<string>('host:path.sep').catch((e) => {
    sepCache = null
    throw e
  })
  return sepCache
}

/**
 * A folder path: `base` as given, then each name followed by the separator
 * (`folderPath("/r", "p", "d")` is "/r/p/d/"; a `base` that ends in a separator doubles it, which
 * the file commands accept).
 */
export async function folderPath(base: string, ...names: string[]): Promise<string> {
  const s = await sep()
  return base + s + names.map((n) => n + s).join('')
}

/** A file in a folder; the folder may or may not end in a separator. */
export async function inFolder(folder: string, name: string): Promise<string> {
  const s = await sep()
  return folder.endsWith(s) ? folder + name : folder + s + name
}

/** The platform's rule for `sep`: "/"-rooted, or with "\\" a drive ("C:\", "C:/") or a "\\" or "/" start. */
export function isAbsoluteWith(separator: string, p: string): boolean {
  if (separator === '/') return p.startsWith('/')
  return /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\') || p.startsWith('/')
}

export async function isAbsolute(p: string): Promise<boolean> {
  return isAbsoluteWith(await sep(), p)
}
