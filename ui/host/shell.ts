// Opening a link with the system (mailto:, tel:, http: and https: links only).
import { invoke } from './core'

export function open(link: string): Promise<void> {
  return invoke<void>('host:shell.open', { path: link })
}
