// Validation rules of the login and register forms (checked on blur and on submit).
import type { FormItemRule } from 'element-plus'

const phone: FormItemRule[] = [
  { required: true, message: '请输入手机号码', trigger: 'blur' },
  { pattern: /^1[3-9]\d{9}$/, message: '请输入正确的手机号码', trigger: 'blur' },
]
const password: FormItemRule[] = [
  { required: true, message: '请输入密码', trigger: 'blur' },
  { min: 6, max: 20, message: '长度在 6 到 20 个字符', trigger: 'blur' },
]

export const loginRules: Record<string, FormItemRule[]> = { phone, password }

/** `currentPassword` gives the password field's value for the confirmation check. */
export function registerRules(currentPassword: () => string): Record<string, FormItemRule[]> {
  return {
    phone,
    password,
    nickname: [
      { required: true, message: '请输入昵称', trigger: 'blur' },
      { min: 2, max: 20, message: '昵称长度在 2 到 20 个字符', trigger: 'blur' },
    ],
    confirmPassword: [
      { required: true, message: '请确认密码', trigger: 'blur' },
      {
        validator: (_rule: unknown, value: string, callback: (e?: Error) => void) => {
          if (value !== currentPassword()) callback(new Error('两次输入密码不一致'))
          else callback()
        },
        trigger: 'blur',
      },
    ],
  }
}
