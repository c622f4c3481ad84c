import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from '@/base/testing/elementPlus'
import { reloadLocaleForTest } from '@/base/i18n'
import { chatReply, installRig, type Rig } from '../testing/fakeServices'
import MyProjects from './MyProjects.vue'
import ProjectEdit from './ProjectEdit.vue'

let rig: Rig
let wrapper: VueWrapper<any> | undefined
let updates: number
const onUpdate = () => updates++

const PERSONA = '【角色名称】小美【角色目标】卖出好杯子\n【性格特征】 热情开朗 '

const project = (name: string, type = '1', extra: Record<string, string> = {}) => ({
  name,
  price: '9元',
  specs: '500ml',
  sell: '买一送一',
  sellingPoint: '保温',
  deliveryMethod: type === '3' ? '' : '包邮',
  type,
  referenceSpeech: '[开场白]欢迎',
  referenceKeywords: {},
  ...extra,
})
const entry = (p: ReturnType<typeof project>, anchorName = '') => ({
  project: p,
  anchor: { name: anchorName, context: '', characteristics: '', sex: 'female', voice: 'zh-CN-XiaoxiaoNeural', language: 'zh-CN', rate: 0, volume: 0 },
  audio: { savePath: '' },
})
const stored = () => JSON.parse(localStorage.getItem('liveConfig') ?? 'null')

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
  rig = installRig()
  updates = 0
  window.addEventListener('project-updated', onUpdate)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  window.removeEventListener('project-updated', onUpdate)
})

const settle = async () => {
  await flushPromises()
  await new Promise((r) => setTimeout(r, 150))
  await flushPromises()
}

async function mountPage() {
  wrapper = mount(MyProjects, { global: { plugins: [ElementPlus], stubs: { transition: false } }, attachTo: document.body })
  await settle()
  return wrapper
}

const dialog = () => document.querySelector('.project-edit') as HTMLElement
const input = (name: string) => dialog().querySelector(`[name="${name}"]`) as HTMLInputElement | HTMLTextAreaElement
async function type(name: string, value: string) {
  const el = input(name)
  el.value = value
  el.dispatchEvent(new Event('input'))
  el.dispatchEvent(new FocusEvent('blur'))
  await settle()
}
const fieldErrors = () => [...dialog().querySelectorAll('.el-form-item__error')].map((e) => e.textContent!.trim())
const toasts = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const rowNames = () => [...document.querySelectorAll('.project-table .el-table__body tr .project-name')].map((e) => e.textContent)
async function click(el: Element | null) {
  ;(el as HTMLElement).click()
  await settle()
}
async function setScript(text: string) {
  const area = dialog().querySelector('.reference-speech textarea') as HTMLTextAreaElement
  area.value = text
  area.dispatchEvent(new Event('input'))
  await settle()
}

describe('project dialog', () => {
  it('shows each required field message when the field loses focus, and hides the delivery method for type 3', async () => {
    await mountPage()
    await click(document.querySelector('.create-project'))
    expect(dialog().querySelector('.el-dialog__title')!.textContent).toBe('创建项目')
    // the first tab is the one shown
    expect((input('name').closest('.el-tab-pane') as HTMLElement).style.display).not.toBe('none')
    for (const f of ['name', 'price', 'specs', 'sell', 'sellingPoint', 'deliveryMethod']) await type(f, '')
    expect(fieldErrors()).toEqual(['请输入项目名称', '请输入价格', '请输入详细规格', '请输入促销信息', '请输入卖点', '请输入交付方式'])
    const none = [...dialog().querySelectorAll('.project-type label')][2]
    await click(none)
    expect(input('deliveryMethod')).toBeNull()
  })

  it('refuses to save without a script, then saves a type 3 project without a delivery method', async () => {
    rig.relay.queue(chatReply(PERSONA))
    await mountPage()
    await click(document.querySelector('.create-project'))
    await click([...dialog().querySelectorAll('.project-type label')][2])
    for (const [f, v] of Object.entries({ name: '课程', price: '1元', specs: '一节', sell: '无', sellingPoint: '好' })) await type(f, v)
    await click(dialog().querySelector('.save-button'))
    expect(toasts()).toContain('请点击[参考话术]，Ai生成话术并核对无误，再保存')
    await setScript('[开场白]你好')
    await click(dialog().querySelector('.save-button'))
    expect(dialog()?.offsetParent ?? null).toBeNull()
    const saved = stored().projects[0]
    expect(saved.project).toMatchObject({ name: '课程', type: '3', deliveryMethod: '', referenceSpeechLanguage: '中文' })
    // the new anchor carries the persona cut out of the chat answer
    expect(saved.anchor).toMatchObject({ name: '小美', context: '卖出好杯子', characteristics: '热情开朗', voice: 'zh-CN-XiaoxiaoNeural' })
    expect(saved.audio).toEqual({ savePath: '' })
    expect(rig.relay.messages(0)[0].content).toContain('商品名称：课程#价格：1元')
    expect(toasts()).toEqual(expect.arrayContaining(['正在创建项目...', '项目创建成功']))
    expect(updates).toBe(1)
  })

  it('refuses fields of blanks with their own required texts, and stores the fields trimmed', async () => {
    rig.relay.queue(chatReply(PERSONA))
    await mountPage()
    await click(document.querySelector('.create-project'))
    for (const f of ['name', 'price', 'specs', 'sell', 'sellingPoint', 'deliveryMethod']) await type(f, f === 'price' ? '\u3000' : '   ')
    await setScript('[开场白]你好')
    await click(dialog().querySelector('.save-button'))
    expect(fieldErrors()).toEqual(['请输入项目名称', '请输入价格', '请输入详细规格', '请输入促销信息', '请输入卖点', '请输入交付方式'])
    expect(stored()?.projects ?? []).toEqual([])
    expect(toasts()).not.toContain('项目创建成功')
    const values = { name: ' 杯子 🍹 ', price: ' 9元', specs: '一个 ', sell: '无', sellingPoint: '\n好', deliveryMethod: ' 包邮 ' }
    for (const [f, v] of Object.entries(values)) await type(f, v)
    await click(dialog().querySelector('.save-button'))
    expect(stored().projects[0].project).toMatchObject({
      name: '杯子 🍹', price: '9元', specs: '一个', sell: '无', sellingPoint: '好', deliveryMethod: '包邮',
    })
    expect(rowNames()).toEqual(['杯子 🍹'])
  })

  it('writes the script and keywords in the chosen language, stored by its label', async () => {
    rig.relay.queue(chatReply('[开场白]Hello'), chatReply('Here: {"产品":["cup"]} done'))
    const w = await mountPage()
    await click(document.querySelector('.create-project'))
    await type('name', '杯子')
    const edit = w.findComponent(ProjectEdit)
    edit.vm.language = '英语'
    await settle()
    await click(dialog().querySelector('.generate-speech'))
    expect(toasts()).toContain('话术生成成功')
    expect(rig.relay.messages(0)[0].content).toContain('英语')
    expect((dialog().querySelector('.reference-speech textarea') as HTMLTextAreaElement).value).toBe('[开场白]Hello')
    for (const [f, v] of Object.entries({ price: '1', specs: '1', sell: '1', sellingPoint: '1', deliveryMethod: '1' })) await type(f, v)
    await click(dialog().querySelector('.save-button'))
    expect(stored().projects[0].project).toMatchObject({ referenceSpeechLanguage: '英语', referenceKeywords: { 产品: ['cup'] } })
  })

  it.each([
    ['a keyword reply without an object', [chatReply('[开场白]Hi'), chatReply('no braces')], '[开场白]Hi'],
    ['a failing chat service', [{ reject: 'connection refused' }, { reject: 'connection refused' }], ''],
  ])('%s shows "生成话术失败" and keeps a script already received', async (_what, answers, kept) => {
    rig.relay.queue(...(answers as any))
    await mountPage()
    await click(document.querySelector('.create-project'))
    await type('name', '杯子')
    await click(dialog().querySelector('.generate-speech'))
    expect(toasts()).toContain('生成话术失败')
    const script = (dialog().querySelector('.reference-speech textarea') as HTMLTextAreaElement).value
    expect(script).toBe(kept)
  })
})

describe('projects list', () => {
  beforeEach(() => {
    localStorage.setItem(
      'liveConfig',
      JSON.stringify({
        project: project('E', '3'),
        anchor: { name: 'cur' },
        projects: [entry(project('A')), entry(project('B', '2')), entry(project('C')), entry(project('D', '2')), entry(project('E', '3'), 'eve')],
      }),
    )
  })

  it('filters by type, marks the project in use and edits the row\'s own project', async () => {
    await mountPage()
    expect(rowNames()).toEqual(['A', 'B', 'C', 'D', 'E'])
    expect(document.querySelectorAll('.in-use')).toHaveLength(1)
    await click([...document.querySelectorAll('.type-filter label')][3])
    expect(rowNames()).toEqual(['E'])
    await click(document.querySelector('.edit-project'))
    expect(dialog().querySelector('.el-dialog__title')!.textContent).toBe('编辑项目')
    expect(input('name').value).toBe('E')
    await type('price', '99元')
    await click(dialog().querySelector('.save-button'))
    const s = stored()
    expect(s.projects[4].project.price).toBe('99元')
    expect(s.projects[4].anchor.name).toBe('eve')
    // the current project has the same name: it is replaced too
    expect(s.project.price).toBe('99元')
    expect(s.projects.map((e: any) => e.project.price)).toEqual(['9元', '9元', '9元', '9元', '99元'])
  })

  it('renaming the current project leaves the record\'s current project as it was', async () => {
    await mountPage()
    await click([...document.querySelectorAll('.edit-project')][4])
    await type('name', 'F')
    await click(dialog().querySelector('.save-button'))
    expect(stored().project.name).toBe('E')
    expect(stored().projects[4].project.name).toBe('F')
    expect(document.querySelectorAll('.in-use')).toHaveLength(0)
  })

  it('asks before deleting; deleting the project in use clears the current project', async () => {
    await mountPage()
    await click([...document.querySelectorAll('.delete-project')][4])
    const box = document.querySelector('.el-message-box') as HTMLElement
    expect(box.querySelector('.el-message-box__title')!.textContent).toBe('提示')
    expect(box.querySelector('.el-message-box__message')!.textContent).toBe('确定要删除项目: "E"')
    await click([...box.querySelectorAll('button')].find((b) => b.textContent!.trim() === '取消')!)
    expect(rowNames()).toHaveLength(5)
    expect(updates).toBe(0)
    await click([...document.querySelectorAll('.delete-project')][4])
    const again = [...document.querySelectorAll('.el-message-box')].pop() as HTMLElement
    await click([...again.querySelectorAll('button')].find((b) => b.textContent!.trim() === '确定')!)
    expect(rowNames()).toEqual(['A', 'B', 'C', 'D'])
    expect(stored().project).toBeNull()
    expect(stored().projects).toHaveLength(4)
    expect(updates).toBe(1)
  })
})
