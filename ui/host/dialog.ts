// The system's file open and save dialogs.
import { invoke } from './core'

export interface DialogFilter {
  name: string
  /** Without the dot; "*" for every file. */
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  defaultPath?: string
  multiple?: boolean
  directory?: boolean
  filters?: DialogFilter[]
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

/** null when cancelled; a path, or a list of paths with `multiple`. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>
export function open(options?: OpenDialogOptions): Promise<string | null>
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('host:dialog.open', { ...options })
}

/** null when cancelled, else the chosen path. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('host:dialog.save', { ...options })
}
