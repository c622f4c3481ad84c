// Validation rules of the login and register forms (checked on blur and on submit). Messages are
// looked up when a rule fails, so they follow the chosen language.
import type { FormItemRule } from 'element-plus'
import { t } from '@/base/i18n'

const text = (key: string) => () => t(key)

const phone: FormItemRule[] = [
  { required: true, message: text('auth.rule.phoneRequired'), trigger: 'blur' },
  { pattern: /^1[3-9]\d{9}$/, message: text('auth.rule.phoneFormat'), trigger: 'blur' },
]
const password: FormItemRule[] = [
  { required: true, message: text('auth.rule.passwordRequired'), trigger: 'blur' },
  { min: 6, max: 20, message: text('auth.rule.passwordLength'), trigger: 'blur' },
]

export const loginRules: Record<string, FormItemRule[]> = { phone, password }

/** `currentPassword` gives the password field's value for the confirmation check. */
export function registerRules(currentPassword: () => string): Record<string, FormItemRule[]> {
  return {
    phone,
    password,
    nickname: [
      { required: true, message: text('auth.rule.nicknameRequired'), trigger: 'blur' },
      { min: 2, max: 20, message: text('auth.rule.nicknameLength'), trigger: 'blur' },
    ],
    confirmPassword: [
      { required: true, message: text('auth.rule.confirmRequired'), trigger: 'blur' },
      {
        validator: (_rule: unknown, value: string, callback: (e?: Error) => void) => {
          if (value !== currentPassword()) callback(new Error(t('auth.rule.passwordMismatch')))
          else callback()
        },
        trigger: 'blur',
      },
    ],
  }
}
