// Mounting a proxy component with the widget set, and reading what it shows.
import { flushPromises, mount } from '@vue/test-utils'
import type { Component } from 'vue'
import ElementPlus from '@/base/testing/elementPlus'

export function mountWith(component: Component, props: Record<string, unknown> = {}) {
  return mount(component as any, {
    props,
    global: { plugins: [ElementPlus], stubs: { transition: false } },
    attachTo: document.body,
  })
}

/** Lets pending promises, the form's 100 ms message debounce and the re-render run. */
export async function settle(ms = 150) {
  await flushPromises()
  await new Promise((r) => setTimeout(r, ms))
  await flushPromises()
}

export const toasts = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim() ?? '')

/** A promise with its resolve handle, to hold a core call until the test lets it answer. */
export function held<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}
