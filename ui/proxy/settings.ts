// The proxy pages' part of the page settings ("page" → "proxy").
import { pageSettings } from '@/host'

export interface ProxySettings {
  /** address the open-browser button opens behind the proxy */
  tiktok_home_url: string
  /** host (and port) of the IP-echo service of the availability check; shared with the core */
  echo_host: string
}

export async function proxySettings(): Promise<ProxySettings> {
  const s = (await pageSettings())?.proxy ?? {}
  return {
    tiktok_home_url: typeof s.tiktok_home_url === 'string' ? s.tiktok_home_url : '',
    echo_host: typeof s.echo_host === 'string' ? s.echo_host : '',
  }
}
