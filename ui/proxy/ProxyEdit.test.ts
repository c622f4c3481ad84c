import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import ProxyEdit from './ProxyEdit.vue'
import { record } from './testing/records'
import { mountWith, settle } from './testing/mountPage'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'

let w: VueWrapper<any> | undefined
const vmess = (j: unknown) => 'vmess://' + Buffer.from(JSON.stringify(j)).toString('base64')

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
})
afterEach(() => {
  w?.unmount()
  w = undefined
  document.body.innerHTML = ''
})

async function open(props: Record<string, unknown> = {}) {
  w = mountWith(ProxyEdit, { modelValue: true, ...props })
  await settle()
  return w
}

const dialog = () => document.querySelector('.proxy-edit')!
const field = (name: string) => dialog().querySelector(`[name="${name}"]`) as HTMLInputElement
const errors = () => [...dialog().querySelectorAll('.el-form-item__error')].map((e) => e.textContent?.trim())
const previewLines = () => [...dialog().querySelectorAll('.proxy-edit__info')].map((e) => e.textContent?.trim())

async function type(name: string, value: string) {
  const el = field(name)
  el.value = value
  el.dispatchEvent(new Event('input'))
  el.dispatchEvent(new Event('change'))
  el.dispatchEvent(new Event('blur'))
  await settle()
}

async function save() {
  ;(dialog().querySelector('.proxy-edit__save') as HTMLButtonElement).click()
  await settle()
}

describe('new record', () => {
  it('has the create title, an empty form and local port 18080 with the automatic-port placeholder', async () => {
    await open()
    expect(dialog().querySelector('.el-dialog__title')?.textContent).toBe('添加代理')
    expect(field('name').value).toBe('')
    expect(field('name').placeholder).toBe('请输入代理名称')
    expect(field('url').placeholder).toBe('请粘贴代理分享链接，例如：vmess://... 或 socks5://...')
    expect(field('localPort').value).toBe('18080')
    expect(field('localPort').placeholder).toBe('0表示自动分配')
    expect(dialog().textContent).toContain('支持协议：SOCKS5、HTTP、HTTPS、VMess、VLESS、Trojan、Shadowsocks')
  })

  it('shows the required texts when a field is left empty, and saves nothing', async () => {
    await open()
    await type('name', '')
    expect(errors()).toEqual(['请输入代理名称'])
    await save()
    expect(errors()).toEqual(['请输入代理名称', '请输入代理链接'])
    expect(w!.emitted('save')).toBeUndefined()
  })

  it('shows the required texts in the current language', async () => {
    setLocale('en')
    await open()
    await save()
    expect(errors()).toEqual(['Enter the proxy name', 'Enter the proxy link'])
  })

  it('previews the link and assembles the record from it', async () => {
    await open()
    await type('name', '香港')
    await type('url', vmess({ add: 'v.example', port: 8443, id: 'uuid-1' }))
    expect(previewLines()).toEqual(['协议：VMess', '服务器：v.example', '端口：8443', '用户名：uuid-1'])
    await save()
    expect(w!.emitted('save')![0][0]).toEqual({
      id: '',
      name: '香港',
      protocol: 'vmess',
      server: 'v.example',
      port: 8443,
      username: 'uuid-1',
      password: '',
      localPort: 18080,
      url: vmess({ add: 'v.example', port: 8443, id: 'uuid-1' }),
      status: 'offline',
      isActive: false,
      country: '',
      ip: '',
    })
    expect(Object.keys(w!.emitted('save')![0][0] as object)).toEqual([
      'id', 'name', 'protocol', 'server', 'port', 'username', 'password', 'localPort', 'url', 'status', 'isActive', 'country', 'ip',
    ])
  })

  it('a link without a preview is stored as socks5 with port 1080; a cleared port is 0', async () => {
    await open()
    await type('name', 'n')
    await type('url', 'socks5://127.0.0.1:1080:user:pass')
    expect(dialog().querySelector('.proxy-edit__preview')).toBeNull()
    await type('localPort', '')
    await save()
    expect(w!.emitted('save')![0][0]).toMatchObject({ protocol: 'socks5', server: '', port: 1080, localPort: 0 })
  })

  it.each([
    ['zh-CN', 'hello world', '无法识别的分享链接，请使用上方所列协议的链接'],
    ['zh-CN', '../../etc/passwd', '无法识别的分享链接，请使用上方所列协议的链接'],
    ['en', 'ftp://h:21', 'Not a share link the core can read: use one of the kinds above'],
    ['zh-TW', 'socks4://h:1080', '無法識別的分享連結，請使用上方所列協定的連結'],
    ['en', ':no-scheme', 'Not a share link the core can read: use one of the kinds above'],
  ])('in %s refuses %j at save, with the reason', async (locale, link, reason) => {
    setLocale(locale)
    await open()
    await type('name', 'n')
    await type('url', link)
    await save()
    expect(errors()).toEqual([reason])
    expect(w!.emitted('save')).toBeUndefined()
  })

  it.each(['SOCKS5://h:1080', 'Shadowsocks://x', 'ss://YWVzLTI1Ni1nY206cA@h:8388', 'trojan://p@h:443', 'vless://u@h:443', 'https://h:443'])(
    'saves a link of a kind the core reads (%s), whether or not it parses',
    async (link) => {
      await open()
      await type('name', 'n')
      await type('url', link)
      await save()
      expect(errors()).toEqual([])
      expect(w!.emitted('save')![0][0]).toMatchObject({ url: link })
    },
  )

  it.each([
    ['zh-CN', '   ', '请输入代理名称'],
    ['en', '\u3000\t', 'Enter the proxy name'],
  ])('in %s refuses a blank name %j with the required text; a name is stored trimmed', async (locale, blank, text) => {
    setLocale(locale)
    await open()
    await type('name', blank)
    await type('url', 'socks5://h:1080')
    await save()
    expect(errors()).toEqual([text])
    expect(w!.emitted('save')).toBeUndefined()
    await type('name', '  香港 🚀 ')
    await save()
    expect(w!.emitted('save')![0][0]).toMatchObject({ name: '香港 🚀' })
  })

  it('the preview leaves out empty values and shows nothing for an empty link', async () => {
    await open()
    await type('url', 'http://proxy.example')
    expect(previewLines()).toEqual(['协议：HTTP', '服务器：proxy.example'])
    await type('url', '')
    expect(dialog().querySelector('.proxy-edit__preview')).toBeNull()
  })
})

describe('editing', () => {
  it('shows the record and keeps its id, status, mark and exit data', async () => {
    const r = record({ id: '42', name: 'old', url: 'http://u:p@h:3128', localPort: 0, status: 'online', isActive: true, ip: '1.2.3.4', country: 'TL' })
    await open({ proxy: r })
    expect(dialog().querySelector('.el-dialog__title')?.textContent).toBe('编辑代理')
    expect(field('name').value).toBe('old')
    expect(field('localPort').value).toBe('0')
    await type('name', 'new')
    await save()
    expect(w!.emitted('save')![0][0]).toEqual({
      id: '42', name: 'new', protocol: 'http', server: 'h', port: 3128, username: 'u', password: 'p', localPort: 0,
      url: 'http://u:p@h:3128', status: 'online', isActive: true, country: 'TL', ip: '1.2.3.4',
    })
  })

  it('opening again for a new record starts with an empty form', async () => {
    await open()
    await type('name', 'typed')
    await w!.setProps({ modelValue: false })
    await settle()
    await w!.setProps({ modelValue: true })
    await settle()
    expect(field('name').value).toBe('')
  })

  it('takes the new record when the input changes, and cancel emits cancel', async () => {
    await open({ proxy: record({ name: 'first' }) })
    await w!.setProps({ proxy: null })
    await settle()
    expect(field('name').value).toBe('')
    expect(field('localPort').value).toBe('18080')
    ;(dialog().querySelector('.proxy-edit__cancel') as HTMLButtonElement).click()
    await settle()
    expect(w!.emitted('cancel')).toHaveLength(1)
  })
})
