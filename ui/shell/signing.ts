// The live site's request-signing script. "/webmssdk.js" (a stand-in of ours) is loaded by the
// entry document before any page code; a replacement file named in the settings is run after it
// and takes its place.
import { fs } from '@/host'
import { shellSettings, type ShellSettings } from './settings'

export interface SigningPorts {
  settings: () => Promise<ShellSettings>
  readTextFile: (path: string) => Promise<string>
  /** runs a script in the page, as a classic script element */
  run: (code: string) => void
}

const hostSigningPorts: SigningPorts = {
  settings: shellSettings,
  readTextFile: (p) => fs.readTextFile(p),
  run: (code) => {
    const el = document.createElement('script')
    el.textContent = code
    document.head.appendChild(el)
  },
}

export async function loadSigningReplacement(given: Partial<SigningPorts> = {}): Promise<void> {
  const ports = { ...hostSigningPorts, ...given }
  const { signing_script: file } = await ports.settings()
  if (!file) return
  ports.run(await ports.readTextFile(file))
}
