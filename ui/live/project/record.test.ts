import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  anchorOf,
  createRecordStore,
  generateProjectInfo,
  parseScript,
  projectOf,
  type RecordPorts,
} from './record'
import { loadConfigFromStorage, saveConfigToStorage } from '../projectUtils'

describe('reference script', () => {
  it.each([
    ['entries, continuation lines and the opening', '  [开场白] 欢迎\n来到直播间\n\n[产品介绍]  好用 \n  真的  \n', [
      { category: '开场白', text: '欢迎 来到直播间' },
      { category: '产品介绍', text: '好用 真的' },
    ]],
    ['lines before the first entry are ignored', '前言\n[促单]快下单', [{ category: '促单', text: '快下单' }]],
    ['an empty category drops the entry with its parts', '[]丢弃\n也丢弃\n[ 福利 ]留下', [{ category: '福利', text: '留下' }]],
    ['a category of its own with the text on the next lines', '[互动]\n来\n聊聊', [{ category: '互动', text: '来 聊聊' }]],
    ['a "[" without "]" continues the entry', '[a]x\n[not a category', [{ category: 'a', text: 'x [not a category' }]],
    ['the category ends at the first "]"', '[a]b]c', [{ category: 'a', text: 'b]c' }]],
    ['a blank script', '  \n ', []],
  ])('%s', (_what, script, entries) => {
    expect(parseScript(script)).toEqual(entries)
  })
})

describe('project information', () => {
  const p = { name: '杯子', price: '9元', specs: '500ml', sell: '买一送一', sellingPoint: '保温' }
  it.each([
    ['1', '顺丰', '#交付方式：顺丰'],
    ['2', '链接', '#交付方式：链接'],
    ['3', '顺丰', ''],
    ['1', '', ''],
  ])('type %s with delivery %j', (type, deliveryMethod, tail) => {
    expect(generateProjectInfo({ ...p, type, deliveryMethod })).toBe(
      '商品名称：杯子#价格：9元#规格：500ml#促销信息：买一送一#卖点：保温' + tail,
    )
  })
  it('missing fields read as their defaults', () => {
    expect(generateProjectInfo({})).toBe('商品名称：#价格：#规格：#促销信息：#卖点：')
    expect(projectOf(null)).toMatchObject({ type: '1', referenceKeywords: {} })
    expect(anchorOf({ sex: 'clone' })).toMatchObject({ voice: 'FunAudioLLM/CosyVoice2-0.5B:claire', rate: 0 })
    expect(anchorOf({ rate: '5', volume: 7 })).toMatchObject({ voice: 'zh-CN-XiaoxiaoNeural', rate: 0, volume: 7 })
  })
})

describe('stored record', () => {
  let events: number
  const count = () => events++
  beforeEach(() => {
    localStorage.clear()
    events = 0
    window.addEventListener('project-updated', count)
  })
  afterEach(() => window.removeEventListener('project-updated', count))

  it('stores the record whole and fires exactly one "project-updated"', () => {
    localStorage.setItem('liveConfig', JSON.stringify({ project: { name: 'old' }, extra: 1 }))
    expect(saveConfigToStorage({ projects: [] })).toBe(true)
    expect(localStorage.getItem('liveConfig')).toBe('{"projects":[]}')
    expect(events).toBe(1)
    expect(loadConfigFromStorage()).toEqual({ projects: [] })
  })

  it.each([
    ['missing', null],
    ['not JSON', '{"project":'],
    ['not an object', '[1,2]'],
  ])('a record that is %s reads as none', (_what, raw) => {
    if (raw !== null) localStorage.setItem('liveConfig', raw)
    expect(loadConfigFromStorage()).toBeNull()
  })

  it('a failed store shows "保存配置失败" and fires nothing', () => {
    const shown: string[] = []
    const announce = vi.fn()
    const ports: RecordPorts = {
      storage: {
        getItem: () => null,
        setItem: () => {
          throw new DOMException('quota', 'QuotaExceededError')
        },
      },
      announce,
      showError: (m) => shown.push(m),
      t: (k) => (k === 'projects.saveFail' ? '保存配置失败' : k),
    }
    expect(createRecordStore(ports).saveConfigToStorage({})).toBe(false)
    expect(shown).toEqual(['保存配置失败'])
    expect(announce).not.toHaveBeenCalled()
  })
})
