// Finding a browser to attach to: the three probe passes over the debugging ports (a running
// probe is shared, its result cached until `reset`), and a browser start behind the active proxy.
// Every step takes `alive`, the attempt's generation check, and stops when it turns false.
import type { TiktokPorts } from './TiktokCdpConnection'
import type { ChromePage } from './roomData'
import { race, sleep } from './wait'

export interface ProbeResult {
  pages: ChromePage[]
  port: number
}

export const DEBUG_PORTS = [26333, 26337, 26338]

export class BrowserDiscovery {
  isProbing = false
  probedResult: ProbeResult | null = null

  constructor(
    private readonly ports: Pick<TiktokPorts, 'invoke' | 'toast' | 't' | 'activeProxy' | 'timers'>,
    /** closes the attempt's "connecting" notice */
    private readonly closeNotice: () => void,
  ) {}

  reset(): void {
    this.isProbing = false
    this.probedResult = null
  }

  /** The three probe passes over the debugging ports; a running probe is shared, a result cached. */
  async probe(alive: () => boolean): Promise<ProbeResult | null> {
    if (this.isProbing) {
      while (this.isProbing) {
        await sleep(this.ports.timers, 100)
        if (!alive()) return null
      }
      return this.probedResult
    }
    if (this.probedResult) return this.probedResult
    this.isProbing = true
    const { invoke } = this.ports
    try {
      for (let pass = 0; pass < 3; pass++) {
        if (pass > 0) {
          await sleep(this.ports.timers, 1000)
          if (!alive()) return null
        }
        for (const port of DEBUG_PORTS) {
          try {
            const status = await invoke<string>('check_port_status', { port }).catch(() => '')
            if (!alive()) return null
            if (String(status).includes('未被占用')) continue
            try {
              await invoke<string>('check_cdp_health', { debuggingPort: port })
            } catch (e) {
              if (!alive()) return null
              if (String(e).includes('502')) this.ports.toast.error(this.ports.t('tiktok.proxyConflict'))
              continue
            }
            if (!alive()) return null
            const pages = await race(this.ports.timers, invoke<ChromePage[]>('get_chrome_pages', { debuggingPort: port }), 5000, '请求超时')
            if (!alive()) return null
            if (Array.isArray(pages) && pages.length > 0) {
              this.probedResult = { pages, port }
              return this.probedResult
            }
          } catch {
            if (!alive()) return null
          }
        }
      }
      return null
    } finally {
      if (alive()) this.isProbing = false
    }
  }

  /** Starts a browser behind the active proxy on the room; false when that failed. */
  async openBrowser(address: string, alive: () => boolean): Promise<boolean> {
    const { invoke, t, toast } = this.ports
    const proxy = this.ports.activeProxy()
    if (!proxy || !proxy.localPort) {
      toast.error(t('tiktok.noActiveProxy'))
      return false
    }
    try {
      const running = await invoke<string[]>('get_chrome_processes', {})
      if (!alive()) return false
      if (Array.isArray(running) && running.length > 0) {
        await invoke('kill_chrome_processes', {})
        if (!alive()) return false
        await sleep(this.ports.timers, 2000)
      }
    } catch {
      // a failed look-up or kill does not stop the start
    }
    if (!alive()) return false
    try {
      await race(this.ports.timers, 
        invoke<string>('start_chrome_with_proxy', { proxyPort: proxy.localPort, url: address }),
        15000,
        t('tiktok.browserStartTimeout'),
      )
      if (!alive()) return false
      this.closeNotice()
      toast.success(t('tiktok.browserStarted'))
      await sleep(this.ports.timers, 8000)
      return alive()
    } catch (e) {
      if (!alive()) return false
      this.closeNotice()
      const reason = String(e)
      toast.error(t('tiktok.browserStartFailed').replace('{error}', () => reason))
      return false
    }
  }
}
