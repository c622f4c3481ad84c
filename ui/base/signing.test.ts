// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { setPageSettingsForTest } from '@/host'
import { signingReplacementCode } from './signing'
import { installFakeHost, type FakeHost } from './testing/bridge'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
})
afterEach(() => {
  host.restore()
})

describe('signing script replacement', () => {
  it('the file named in the settings is read for the signing frame', async () => {
    setPageSettingsForTest({ shell: { signing_script: '/home/host/sdk.js' } })
    host.handlers['host:fs.read_text_file'] = ({ path }) => {
      expect(path).toBe('/home/host/sdk.js')
      return 'window.byted_acrawler = {}'
    }
    expect(await signingReplacementCode()).toBe('window.byted_acrawler = {}')
  })

  it.each([[{ shell: { signing_script: '' } }], [{}]])('without a replacement (%j) no file is read', async (settings) => {
    setPageSettingsForTest(settings)
    expect(await signingReplacementCode()).toBe('')
    expect(host.calls.filter((c) => c.cmd === 'host:fs.read_text_file')).toEqual([])
  })

  it('an unreadable replacement rejects with the file error', async () => {
    setPageSettingsForTest({ shell: { signing_script: '/missing.js' } })
    host.handlers['host:fs.read_text_file'] = () => {
      throw 'No such file or directory (os error 2)'
    }
    await expect(signingReplacementCode()).rejects.toBe('No such file or directory (os error 2)')
  })

  it('the page document does not load the signing script itself', async () => {
    const html = fs.readFileSync(path.resolve(__dirname, '../index.html'), 'utf8')
    expect(html).not.toContain('webmssdk')
  })
})
