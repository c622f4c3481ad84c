// Form text helpers shared by the dialogs: a required field refuses text that is only blanks
// (U+3000 included), and the stored value is the trimmed one.
import type { FormItemRule } from 'element-plus'

/** A form rule for a required text field; `message` is the field's own required-field text. */
export function requiredText(message: string, trigger: 'blur' | 'change' = 'blur'): FormItemRule {
  return { required: true, whitespace: true, message, trigger }
}

/** Whether the text holds something besides blanks. */
export const filled = (text: string | null | undefined): boolean => !!text && text.trim() !== ''

/** A copy of `record` with the named text members trimmed. */
export function trimmed<T extends object>(record: T, keys: readonly (keyof T)[]): T {
  const out = { ...record }
  for (const k of keys) {
    const v = out[k]
    if (typeof v === 'string') out[k] = v.trim() as T[keyof T]
  }
  return out
}
