import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from '@/base/testing/elementPlus'
import LoginDialog from './LoginDialog.vue'
import { createAccountClient, type HttpPort } from '../account/server'
import { createShellServices, SHELL_SERVICES } from '../services'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'

type Sent = { url: string; method: string; body: any }

let host: FakeHost
let sent: Sent[]
let replies: Record<string, unknown>
let wrapper: VueWrapper<any> | undefined
let http: HttpPort

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
  host = installFakeHost()
  sent = []
  replies = {
    '/login': { code: 0, data: { token: 'tok-1' } },
    '/user': { code: 0, data: { nickname: '小鹿' } },
    '/register': { code: 0, data: { token: 'tok-new' } },
  }
  http = async (url, init) => {
    const path = new URL(url).pathname
    sent.push({ url, method: init.method, body: init.body })
    return { status: 200, ok: true, data: replies[path] }
  }
})

afterEach(() => {
  localStorage.removeItem('locale')
  reloadLocaleForTest()
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  host.restore()
})

async function open() {
  wrapper = mount(LoginDialog, {
    props: { modelValue: true },
    global: {
      plugins: [ElementPlus],
      stubs: { transition: false },
      provide: {
        [SHELL_SERVICES as symbol]: createShellServices({
          account: createAccountClient({ http: (url, init) => http(url, init), baseUrl: async () => 'https://account.test' }),
        }),
      },
    },
    attachTo: document.body,
  })
  await flushPromises()
  return wrapper
}

function form(cls: string) {
  return wrapper!.find(cls)
}

// Field messages appear after the form item's 100 ms debounce.
const settle = async () => {
  await flushPromises()
  await new Promise((r) => setTimeout(r, 150))
  await flushPromises()
}

async function fill(cls: string, values: Record<string, string>) {
  for (const [name, value] of Object.entries(values)) {
    const input = form(cls).find(`input[name="${name}"]`)
    await input.setValue(value)
    await input.trigger('blur')
  }
  await settle()
}

function errors(cls: string): string[] {
  return form(cls)
    .findAll('.el-form-item__error')
    .map((e) => e.text())
}

const toasts = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())

describe('login form', () => {
  it.each([
    ['', 'secret1', ['请输入手机号码']],
    ['12800138000', 'secret1', ['请输入正确的手机号码']],
    ['13800138000', '12345', ['长度在 6 到 20 个字符']],
    ['1380013800', '', ['请输入正确的手机号码', '请输入密码']],
  ])('an invalid form (%j, %j) shows %j, warns and sends nothing', async (phone, password, messages) => {
    await open()
    await fill('.login-form', { phone, password })
    expect(errors('.login-form')).toEqual(messages)
    await form('.login-button').trigger('click')
    await settle()
    expect(errors('.login-form')).toEqual(messages)
    expect(toasts()).toContain('登录失败，请检查用户名和密码')
    expect(sent).toEqual([])
    expect(wrapper!.emitted('login-success')).toBeUndefined()
  })

  it.each([
    [true, '13800138000'],
    [false, null],
  ])('signs in, stores the session, and with the remember box %s remembers %j', async (remember, stored) => {
    localStorage.setItem('rememberedPhone', '13911112222')
    await open()
    expect((form('.login-form').find('input[name="phone"]').element as HTMLInputElement).value).toBe('13911112222')
    await fill('.login-form', { phone: '13800138000', password: 'secret1' })
    if (!remember) await form('.remember-box').trigger('click')
    await form('.login-button').trigger('click')
    await flushPromises()
    expect(sent.map((s) => s.url)).toEqual(['https://account.test/login', 'https://account.test/user'])
    expect(sent[0].body).toEqual({ phone: '13800138000', password: 'secret1' })
    expect(localStorage.getItem('token')).toBe('tok-1')
    expect(localStorage.getItem('userName')).toBe('13800138000')
    expect(localStorage.getItem('nickname')).toBe('小鹿')
    expect(localStorage.getItem('rememberedPhone')).toBe(stored)
    expect(Object.values(localStorage).some((v) => String(v).includes('secret1'))).toBe(false)
    expect(toasts()).toContain('登录成功')
    expect(wrapper!.emitted('update:modelValue')).toEqual([[false]])
    expect(wrapper!.emitted('login-success')).toHaveLength(1)
  })

  it.each([
    [{ code: 1001, message: '手机号或密码错误' }, '手机号或密码错误'],
    [{ code: 1001 }, '请求失败'],
  ])('a refusal %j shows %j, stores nothing and keeps the dialog open', async (reply, toast) => {
    replies['/login'] = reply
    await open()
    await fill('.login-form', { phone: '13800138000', password: 'secret1' })
    await form('.login-button').trigger('click')
    await flushPromises()
    expect(toasts()).toContain(toast)
    expect(localStorage.getItem('token')).toBeNull()
    expect(localStorage.getItem('userName')).toBeNull()
    expect(wrapper!.emitted('update:modelValue')).toBeUndefined()
    expect(form('.login-button').attributes('class')).not.toContain('is-loading')
  })

  it.each([
    ['zh-CN', '无法连接账号服务器，请检查网络后重试'],
    ['zh-TW', '無法連線至帳號伺服器，請檢查網路後重試'],
    ['en', 'Cannot reach the account server. Check the network and try again'],
  ])('an unreachable or silent server is reported in %s, not with the transport text', async (locale, toast) => {
    setLocale(locale)
    http = async (url) => {
      throw `error sending request for url (${url}): Timeout was reached`
    }
    await open()
    await fill('.login-form', { phone: '13800138000', password: 'secret1' })
    await form('.login-button').trigger('click')
    await flushPromises()
    expect(toasts()).toContain(toast)
    expect(toasts().join()).not.toContain('Timeout')
    expect(localStorage.getItem('token')).toBeNull()
    expect(wrapper!.emitted('update:modelValue')).toBeUndefined()
    expect(form('.login-button').attributes('class')).not.toContain('is-loading')
  })

  it('a failing profile request does not undo the login', async () => {
    replies['/user'] = { code: 500, message: '服务器繁忙' }
    await open()
    await fill('.login-form', { phone: '13800138000', password: 'secret1' })
    await form('.login-button').trigger('click')
    await flushPromises()
    expect(localStorage.getItem('token')).toBe('tok-1')
    expect(localStorage.getItem('nickname')).toBeNull()
    expect(wrapper!.emitted('login-success')).toHaveLength(1)
  })

  it('fills the remembered phone again each time it is opened', async () => {
    await open()
    await fill('.login-form', { phone: '13000000000' })
    localStorage.setItem('rememberedPhone', '13800138000')
    await wrapper!.setProps({ modelValue: false })
    await wrapper!.setProps({ modelValue: true })
    await flushPromises()
    expect((form('.login-form').find('input[name="phone"]').element as HTMLInputElement).value).toBe('13800138000')
  })
})

describe('register form', () => {
  async function openRegister() {
    await open()
    wrapper!.findComponent({ name: 'ElTabs' }).vm.$emit('update:modelValue', 'register')
    await flushPromises()
  }

  it('an invalid form shows the register failure toast and sends nothing', async () => {
    await openRegister()
    await fill('.register-form', { phone: '13800138000', nickname: 'a', password: 'secret1', confirmPassword: 'secret2' })
    await form('.register-button').trigger('click')
    await settle()
    expect(errors('.register-form')).toEqual(['昵称长度在 2 到 20 个字符', '两次输入密码不一致'])
    expect(toasts()).toContain('注册失败，请重试')
    expect(sent).toEqual([])
  })

  it('registers, returns to the login tab and clears the register form', async () => {
    await openRegister()
    await fill('.register-form', { phone: '13700137000', nickname: '新人', password: 'abcdef', confirmPassword: 'abcdef' })
    await form('.register-button').trigger('click')
    await flushPromises()
    expect(sent[0].body).toEqual({ phone: '13700137000', password: 'abcdef', user_name: '13700137000', nickname: '新人' })
    expect(toasts()).toContain('注册成功！请使用新账号登录')
    expect(localStorage.getItem('token')).toBe('tok-new')
    expect(wrapper!.findComponent({ name: 'ElTabs' }).props('modelValue')).toBe('login')
    expect((form('.register-form').find('input[name="phone"]').element as HTMLInputElement).value).toBe('')
    expect(errors('.register-form')).toEqual([])
  })

  it('a refused registration shows the server message or the fallback', async () => {
    replies['/register'] = { code: 1002 }
    await openRegister()
    await fill('.register-form', { phone: '13700137000', nickname: '新人', password: 'abcdef', confirmPassword: 'abcdef' })
    await form('.register-button').trigger('click')
    await flushPromises()
    expect(toasts()).toContain('注册失败')
  })
})
