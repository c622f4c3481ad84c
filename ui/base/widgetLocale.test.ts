import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ElementPlus from 'element-plus'
import { createRouter, createMemoryHistory } from 'vue-router'
import App from '../App.vue'
import { setLocale } from './i18n'

describe('widget texts follow the page language', () => {
  it.each([
    ['zh-CN', '暂无数据'],
    ['zh-TW', '暫無資料'],
    ['en', 'No Data'],
  ])('%s: an empty table says %s', async (locale, text) => {
    const Empty = { template: '<el-table :data="[]"><el-table-column prop="a" label="a" /></el-table>' }
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: Empty }] })
    setLocale('zh-CN')
    const w = mount(App, { global: { plugins: [ElementPlus, router] } })
    await router.isReady()
    setLocale(locale)
    await nextTick()
    expect(w.find('.el-table__empty-text').text()).toBe(text)
    w.unmount()
  })
})
