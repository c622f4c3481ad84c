// The shell's part of the page settings ("page" → "shell" in the core's settings).
import { pageSettings } from '@/host'

export interface ShellSettings {
  /** base address of the account server: scheme, host and port */
  account_base_url: string
  /** a replacement for the built-in signing-script stand-in: a file path, or empty */
  signing_script: string
}

export async function shellSettings(): Promise<ShellSettings> {
  const s = (await pageSettings())?.shell ?? {}
  return {
    account_base_url: typeof s.account_base_url === 'string' ? s.account_base_url : '',
    signing_script: typeof s.signing_script === 'string' ? s.signing_script : '',
  }
}
