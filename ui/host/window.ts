// Window operations a page may use (appearance and geometry stay with the core).
import { invoke } from './core'

export type WindowOp = 'close' | 'show' | 'hide' | 'focus' | 'center' | 'is_visible'

export function windowOp(op: WindowOp, label?: string): Promise<unknown> {
  return invoke(`host:window.${op}`, label ? { label } : {})
}
export const close = (label?: string) => windowOp('close', label)
export const show = (label?: string) => windowOp('show', label)
export const hide = (label?: string) => windowOp('hide', label)
export const focus = (label?: string) => windowOp('focus', label)
export const center = (label?: string) => windowOp('center', label)
export const isVisible = (label?: string) => windowOp('is_visible', label) as Promise<boolean>
