// The core's file and folder commands. Paths are used by the core as given; build them with the
// path helper (./path), never by hand. Failures reject with the core's error text (a string).
import { asBytes, invoke } from './core'

/** A file's content as text (it must be UTF-8). */
export function readFile(path: string): Promise<string> {
  return invoke<string>('read_file', { path })
}

/** Creates the parent folders, then replaces the file whole (through a temporary file and a rename). */
export function writeFile(path: string, content: string): Promise<void> {
  return invoke<void>('write_file', { path, content })
}

/** Any list of bytes; it travels as raw octets. */
export function writeFileBytes(path: string, content: Uint8Array | ArrayLike<number>): Promise<void> {
  return invoke<void>('write_file_bytes', { path, content: asBytes(content) })
}

/** True for an existing file or folder; never fails. */
export function fileExists(path: string): Promise<boolean> {
  return invoke<boolean>('file_exists', { path })
}

/** Names of the ".mp3" files of a folder, unsorted; a missing folder rejects. */
export function listAudioFiles(path: string): Promise<string[]> {
  return invoke<string[]>('list_audio_files', { path })
}

export async function readAudioFile(path: string): Promise<Uint8Array> {
  return asBytes(await invoke<Uint8Array | number[]>('read_audio_file', { path }))
}

/** Names of the sub-folders of a folder, unsorted; a missing folder gives an empty list. */
export function listDirectories(path: string): Promise<string[]> {
  return invoke<string[]>('list_directories', { path })
}

export function ensureDirectoryExists(path: string): Promise<void> {
  return invoke<void>('ensure_directory_exists', { path })
}

/** Removes a folder with everything in it; a missing one is not an error. */
export function deleteDirectory(path: string): Promise<void> {
  return invoke<void>('delete_directory', { path })
}
