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
