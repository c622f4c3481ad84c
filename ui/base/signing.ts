// The live site's request-signing script runs in the signing frame of the Douyin connector
// (ui/connectors/douyin/signature.ts), never in the page itself: "/webmssdk.js" (a stand-in of
// ours) is loaded there, and a replacement file named in the settings is run there after it.
import { fs } from '@/host'
import { shellSettings, type ShellSettings } from './settings'

export interface SigningPorts {
  settings: () => Promise<ShellSettings>
  readTextFile: (path: string) => Promise<string>
}

const hostSigningPorts: SigningPorts = {
  settings: shellSettings,
  readTextFile: (p) => fs.readTextFile(p),
}

/** The replacement signing script's code, or "" when the settings name none. */
export async function signingReplacementCode(given: Partial<SigningPorts> = {}): Promise<string> {
  const ports = { ...hostSigningPorts, ...given }
  const { signing_script: file } = await ports.settings()
  if (!file) return ''
  return ports.readTextFile(file)
}
