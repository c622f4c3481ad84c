// The live site's request-signing script. "/webmssdk.js" (a stand-in of ours) is loaded by the
// entry document before any page code; a replacement file named in the settings is run after it
// and takes its place.
import { fs } from '@/host'
import { shellSettings } from './settings'

export async function loadSigningReplacement(): Promise<void> {
  const { signing_script: file } = await shellSettings()
  if (!file) return
  const code = await fs.readTextFile(file)
  const el = document.createElement('script')
  el.textContent = code
  document.head.appendChild(el)
}
