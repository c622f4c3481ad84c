// Files on any path, through the window host's file service. Failures reject with the
// system's error text (a string).
import { asBytes, invoke } from './core'

export function readTextFile(path: string): Promise<string> {
  return invoke<string>('host:fs.read_text_file', { path })
}

export async function readFile(path: string): Promise<Uint8Array> {
  return asBytes(await invoke<Uint8Array | number[]>('host:fs.read_file', { path }))
}


/** Replaces the file's contents; the old contents stay whole when the write fails. */
export function writeTextFile(path: string, contents: string): Promise<void> {
  return invoke<void>('host:fs.write_text_file', { path, contents })
}

/** As writeTextFile, for bytes (any list of bytes; sent as raw octets). */
export function writeFile(path: string, contents: Uint8Array | ArrayLike<number>): Promise<void> {
  return invoke<void>('host:fs.write_file', { path, contents: asBytes(contents) })
}

export function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return invoke<void>('host:fs.mkdir', { path, recursive: options.recursive === true })
}

/** Removes a file (not a folder). */
export function remove(path: string): Promise<void> {
  return invoke<void>('host:fs.remove', { path })
}

export function exists(path: string): Promise<boolean> {
  return invoke<boolean>('host:fs.exists', { path })
}
