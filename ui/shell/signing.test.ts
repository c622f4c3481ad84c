// @vitest-environment happy-dom
// @vitest-environment-options {"settings": {"enableJavaScriptEvaluation": true}}
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { setPageSettingsForTest } from '@/host'
import { loadSigningReplacement } from './signing'
import { installFakeHost, type FakeHost } from './testing/bridge'

type Signer = { frontierSign(p: Record<string, string>): { 'X-Bogus': string } }
const w = window as unknown as { byted_acrawler?: Signer }

function runStandIn() {
  const code = fs.readFileSync(path.resolve(__dirname, '../public/webmssdk.js'), 'utf8')
  const el = document.createElement('script')
  el.textContent = code
  document.head.appendChild(el)
}

let host: FakeHost
beforeEach(() => {
  delete w.byted_acrawler
  host = installFakeHost()
})
afterEach(() => {
  document.head.innerHTML = ''
  host.restore()
})

describe('signing script', () => {
  it('the stand-in offers frontierSign with an "X-Bogus" text that depends on the stub', () => {
    runStandIn()
    const sign = (stub: string) => w.byted_acrawler!.frontierSign({ 'X-MS-STUB': stub })['X-Bogus']
    const a = sign('0123456789abcdef0123456789abcdef')
    expect(a).toMatch(/^[A-Za-z0-9_-]{28}$/)
    expect(sign('0123456789abcdef0123456789abcdef')).toBe(a)
    expect(sign('fedcba9876543210fedcba9876543210')).not.toBe(a)
  })

  it('a replacement file named in the settings is run after it and takes its place', async () => {
    runStandIn()
    setPageSettingsForTest({ shell: { signing_script: '/home/host/sdk.js' } })
    host.handlers['host:fs.read_text_file'] = ({ path }) => {
      expect(path).toBe('/home/host/sdk.js')
      return "window.byted_acrawler = { frontierSign: function (p) { return { 'X-Bogus': 'real-' + p['X-MS-STUB'] } } }"
    }
    await loadSigningReplacement()
    expect(w.byted_acrawler!.frontierSign({ 'X-MS-STUB': 'ab' })['X-Bogus']).toBe('real-ab')
  })

  it.each([[{ shell: { signing_script: '' } }], [{}]])('without a replacement (%j) no file is read', async (settings) => {
    setPageSettingsForTest(settings)
    await loadSigningReplacement()
    expect(host.calls.filter((c) => c.cmd === 'host:fs.read_text_file')).toEqual([])
  })

  it('an unreadable replacement rejects and leaves the stand-in in place', async () => {
    runStandIn()
    const before = w.byted_acrawler
    setPageSettingsForTest({ shell: { signing_script: '/missing.js' } })
    host.handlers['host:fs.read_text_file'] = () => {
      throw 'No such file or directory (os error 2)'
    }
    await expect(loadSigningReplacement()).rejects.toBe('No such file or directory (os error 2)')
    expect(w.byted_acrawler).toBe(before)
  })
})
