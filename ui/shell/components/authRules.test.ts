import { afterEach, describe, expect, it } from 'vitest'
import Schema, { type Rules } from 'async-validator'
import { loginRules, registerRules } from './authRules'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'

// The messages of the first failing rule per field, as the form shows them.
async function check(rules: Record<string, unknown>, values: Record<string, string>): Promise<Record<string, string>> {
  try {
    await new Schema(rules as Rules).validate(values, { firstFields: true })
    return {}
  } catch (e: any) {
    const out: Record<string, string> = {}
    for (const err of e.errors ?? []) out[err.field] ??= err.message
    return out
  }
}

describe('login rules', () => {
  it.each<[string, string, Record<string, string>]>([
    ['13800138000', 'secret1', {}],
    ['19912345678', '1'.repeat(20), {}],
    ['13800138000', '123456', {}],
    ['', 'secret1', { phone: '请输入手机号码' }],
    ['12800138000', 'secret1', { phone: '请输入正确的手机号码' }],
    ['1380013800', 'secret1', { phone: '请输入正确的手机号码' }],
    ['138001380000', 'secret1', { phone: '请输入正确的手机号码' }],
    ['1380013800a', 'secret1', { phone: '请输入正确的手机号码' }],
    ['13800138000', '', { password: '请输入密码' }],
    ['13800138000', '12345', { password: '长度在 6 到 20 个字符' }],
    ['13800138000', '1'.repeat(21), { password: '长度在 6 到 20 个字符' }],
  ])('phone %j, password %j -> %j', async (phone, password, want) => {
    expect(await check(loginRules, { phone, password })).toEqual(want)
  })
})

describe('register rules', () => {
  const ok = { phone: '13800138000', nickname: '小鹿', password: 'secret1', confirmPassword: 'secret1' }
  it.each<[Partial<typeof ok>, Record<string, string>]>([
    [{}, {}],
    [{ nickname: 'a' }, { nickname: '昵称长度在 2 到 20 个字符' }],
    [{ nickname: 'ab' }, {}],
    [{ nickname: 'a'.repeat(21) }, { nickname: '昵称长度在 2 到 20 个字符' }],
    [{ nickname: '' }, { nickname: '请输入昵称' }],
    [{ confirmPassword: '' }, { confirmPassword: '请确认密码' }],
    [{ confirmPassword: 'secret2' }, { confirmPassword: '两次输入密码不一致' }],
    [{ phone: '12000000000' }, { phone: '请输入正确的手机号码' }],
  ])('%j -> %j', async (change, want) => {
    const values = { ...ok, ...change }
    expect(await check(registerRules(() => values.password), values)).toEqual(want)
  })
})

describe('rule messages follow the chosen language', () => {
  afterEach(() => {
    localStorage.clear()
    reloadLocaleForTest()
  })

  it.each<[string, Record<string, string>, Record<string, string>]>([
    ['en', { phone: '', password: '12345' }, { phone: 'Enter the phone number', password: '6 to 20 characters' }],
    ['zh-TW', { phone: '12800138000', password: '' }, { phone: '請輸入正確的手機號碼', password: '請輸入密碼' }],
    ['en', { phone: '13800138000', password: 'secret1', nickname: 'a', confirmPassword: 'other1' }, { nickname: 'The nickname takes 2 to 20 characters', confirmPassword: 'The two passwords differ' }],
  ])('in %s %j -> %j', async (locale, values, want) => {
    setLocale(locale)
    const rules = 'nickname' in values ? registerRules(() => values.password) : loginRules
    expect(await check(rules, values)).toEqual(want)
  })
})
