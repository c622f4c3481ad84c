// The pages in a window of 1024x700 (a small laptop screen), in the three languages: dialogs keep
// Save and Cancel inside the window, wide tables show their scroll bars and let every column come
// out from under the fixed Actions column, long names are cut with an ellipsis and keep their whole
// text as a tooltip, and names with emoji are drawn. Screenshots go to build/e2e-shots/small-window.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { BUILD, useDisplayAndDriver, launch, makeHome, endSession, goTo, sleep, waitFor } from './harness.mjs'

const x = useDisplayAndDriver('1024x700')
const SHOTS = join(BUILD, 'e2e-shots', 'small-window')
const LONG_PROJECT = '保温杯 🍵 一个很长很长的项目名称，用来看表格里的省略号和提示 a very long project name'
const LONG_VOICE = '一个很长很长的克隆音色名称，用来看列表里的省略号 🎤 a very long cloned voice name'
const LONG_PROXY = '香港 🚀 一个很长很长的代理名称，用来看省略号 a very long proxy name'

function seed() {
  const projects = []
  for (let i = 1; i <= 12; i++) {
    projects.push({
      project: { name: i === 1 ? LONG_PROJECT : `项目 ${i} 😀`, price: `${i}元`, type: String((i % 3) + 1), referenceSpeech: '[开场白]欢迎' },
      anchor: { name: `主播 ${i} 🌸`, sex: i === 2 ? 'clone' : 'female', language: 'zh-CN', voice: i === 2 ? 'speech:long:1' : 'zh-CN-XiaoxiaoNeural', rate: 0, volume: 0 },
      audio: { savePath: '' },
    })
  }
  const proxies = []
  for (let i = 1; i <= 12; i++) {
    proxies.push({
      id: String(i), name: i === 1 ? LONG_PROXY : `代理 ${i}`, protocol: 'socks5', server: '127.0.0.1', port: 1000 + i, username: '', password: '',
      localPort: 18080 + i, url: `socks5://127.0.0.1:${1000 + i}`, status: 'online', isActive: false, country: 'Testland', ip: `203.0.113.${i}`,
    })
  }
  const voices = [
    { value: 'speech:long:1', label: LONG_VOICE, sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '你好 👋' },
    { value: 'speech:b:2', label: '阿二 😀', sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '你好' },
  ]
  return { projects, proxies, voices }
}

async function go(browser, path, sel) {
  await goTo(browser, path, sel)
  await sleep(500) // the table lays out its columns
}

async function shot(browser, name) {
  mkdirSync(SHOTS, { recursive: true })
  await sleep(1000) // dialogs fade in
  await browser.saveScreenshot(join(SHOTS, `${name}.png`))
}

const click = (browser, sel, i = 0) => browser.execute((s, i) => document.querySelectorAll(s)[i].click(), sel, i)

/** Where the dialog's Save and Cancel are, and the window's size. */
const dialogButtons = (browser, dialog, save, cancel) =>
  browser.execute(
    (d, s, c) => {
      const box = (sel) => {
        const r = document.querySelector(`${d} ${sel}`).getBoundingClientRect()
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }
      }
      return { save: box(s), cancel: box(c), w: window.innerWidth, h: window.innerHeight }
    },
    dialog,
    save,
    cancel,
  )

function assertInside(where, b) {
  for (const k of ['save', 'cancel']) {
    const r = b[k]
    assert.ok(r.top >= 0 && r.bottom <= b.h && r.left >= 0 && r.right <= b.w, `${where}: ${k} is outside the ${b.w}x${b.h} window: ${JSON.stringify(r)}`)
  }
}

/** A cell's name element: whether it is cut (wider than shown), its title, and whether its mark is in view. */
const nameCell = (browser, sel) =>
  browser.execute((s) => {
    const el = document.querySelector(s)
    const cell = el.closest('.cell').getBoundingClientRect()
    const tag = el.parentElement.querySelector('.el-tag')?.getBoundingClientRect()
    return {
      cut: el.scrollWidth > el.clientWidth,
      oneLine: el.getBoundingClientRect().height < 30,
      title: el.getAttribute('title'),
      tagInside: tag ? tag.right <= cell.right + 1 && tag.width > 0 : null,
    }
  }, sel)

for (const locale of ['zh-CN', 'zh-TW', 'en']) {
  test(`at 1024x700 in ${locale}: dialogs, tables and long names`, async () => {
    const home = makeHome({})
    const env = { ...home.env }
    if (process.env.TOLVANY_E2E_PAGE_DIR) env.TOLVANY_PAGE_DIR = process.env.TOLVANY_E2E_PAGE_DIR
    const s = await launch(x.driver, env)
    const { browser } = s
    try {
      await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')), 60000)
      const data = seed()
      await browser.execute(
        (l, d) => {
          localStorage.setItem('locale', l)
          localStorage.setItem('liveConfig', JSON.stringify({ project: d.projects[0].project, anchor: d.projects[0].anchor, projects: d.projects }))
          localStorage.setItem('customVoices', JSON.stringify(d.voices))
          localStorage.setItem('proxyList', JSON.stringify(d.proxies))
        },
        locale,
        data,
      )
      await browser.refresh()
      await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')), 60000)
      await waitFor('the maximized window', () => browser.execute(() => window.innerWidth >= 1000 && window.innerHeight >= 600))
      const size = await browser.execute(() => [window.innerWidth, window.innerHeight])
      assert.ok(size[0] <= 1024 && size[1] <= 700, `the window fits the screen: ${size}`)

      // projects: the long name is cut on one line, with its whole text as the tooltip; the mark stays
      await go(browser, '/projects', '.project-table')
      const project = await nameCell(browser, '.project-table .el-table__body tr .project-name')
      assert.deepEqual(project, { cut: true, oneLine: true, title: LONG_PROJECT, tagInside: true })
      // twelve rows do not fit: the table scrolls and shows its bar
      const projectBar = await browser.execute(() => {
        const wrap = document.querySelector('.project-table .el-scrollbar__wrap')
        const bar = document.querySelector('.project-table .el-scrollbar__bar.is-vertical')
        return { scrolls: wrap.scrollHeight > wrap.clientHeight, shown: !!bar && getComputedStyle(bar).display !== 'none' && bar.querySelector('.el-scrollbar__thumb').getBoundingClientRect().height > 0 }
      })
      assert.deepEqual(projectBar, { scrolls: true, shown: true })
      await shot(browser, `${locale}-projects`)
      await click(browser, '.create-project')
      await waitFor('the project dialog', () => browser.execute(() => !!document.querySelector('.project-edit')?.offsetParent))
      await shot(browser, `${locale}-project-create`)
      assertInside('project dialog', await dialogButtons(browser, '.project-edit', '.save-button', '.cancel-button'))
      await click(browser, '.project-edit .cancel-button')
      await sleep(500)

      // anchors: the dialog keeps Save and Cancel in the window; the voice list stays in it too
      await go(browser, '/anchors', '.anchor-table')
      await shot(browser, `${locale}-anchors`)
      await click(browser, '.edit-anchor', 1)
      await waitFor('the anchor dialog', () => browser.execute(() => !!document.querySelector('.anchor-edit')?.offsetParent))
      await shot(browser, `${locale}-anchor-edit`)
      assertInside('anchor dialog', await dialogButtons(browser, '.anchor-edit', '.save-button', '.cancel-button'))
      await browser.execute(() => document.querySelector('.anchor-edit .anchor-voice .el-select__wrapper').click())
      await waitFor('the voice list', () =>
        browser.execute(() => [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.offsetParent && e.getAttribute('title')?.includes('🎤'))),
      )
      await shot(browser, `${locale}-anchor-voices`)
      const list = await browser.execute(() => {
        const item = [...document.querySelectorAll('.el-select-dropdown__item')].find((e) => e.offsetParent && e.getAttribute('title')?.includes('🎤'))
        const r = item.closest('.el-select-dropdown').getBoundingClientRect()
        return { right: r.right, w: window.innerWidth, cut: item.scrollWidth > item.clientWidth, title: item.getAttribute('title') }
      })
      assert.ok(list.right <= list.w, `the voice list runs past the window: ${JSON.stringify(list)}`)
      assert.deepEqual([list.cut, list.title], [true, LONG_VOICE])
      await browser.keys('Escape')
      await click(browser, '.anchor-edit .cancel-button')
      await sleep(500)

      // cloned voices: the long name is cut with its tooltip; the upload dialog fits
      await go(browser, '/voiceClone', '.voice-table')
      const voiceCut = await browser.execute(() => {
        const cell = document.querySelector('.voice-table .el-table__body tr td .cell')
        return { cut: cell.scrollWidth > cell.clientWidth, tooltip: cell.classList.contains('el-tooltip') }
      })
      assert.deepEqual(voiceCut, { cut: true, tooltip: true })
      await shot(browser, `${locale}-voices`)
      await click(browser, '.upload-new')
      await waitFor('the upload dialog', () => browser.execute(() => !!document.querySelector('.voice-uploader')?.offsetParent))
      await shot(browser, `${locale}-voice-upload`)
      assertInside('upload dialog', await dialogButtons(browser, '.voice-uploader', '.submit-button', '.el-dialog__footer .el-button:not(.submit-button)'))
      await browser.keys('Escape')
      await sleep(500)

      // proxies: a visible horizontal bar, and scrolled to the end no column stays under Actions
      await go(browser, '/proxyList', '.proxy-list__table')
      const proxy = await nameCell(browser, '.proxy-list__table .el-table__body tr .proxy-list__name')
      assert.deepEqual([proxy.cut, proxy.oneLine, proxy.title], [true, true, LONG_PROXY])
      await shot(browser, `${locale}-proxies`)
      const columns = await browser.execute(() => {
        const table = document.querySelector('.proxy-list__table')
        const wrap = table.querySelector('.el-table__body-wrapper .el-scrollbar__wrap')
        const bar = table.querySelector('.el-scrollbar__bar.is-horizontal')
        const shown = !!bar && getComputedStyle(bar).display !== 'none' && bar.querySelector('.el-scrollbar__thumb').getBoundingClientRect().width > 0
        wrap.scrollLeft = wrap.scrollWidth
        return { scrolls: wrap.scrollWidth > wrap.clientWidth, shown }
      })
      assert.deepEqual(columns, { scrolls: true, shown: true })
      await sleep(300)
      const hidden = await browser.execute(() => {
        const table = document.querySelector('.proxy-list__table')
        const heads = [...table.querySelectorAll('.el-table__header-wrapper th')]
        const fixed = heads.find((th) => th.classList.contains('el-table-fixed-column--right'))
        const left = fixed.getBoundingClientRect().left
        return heads.filter((th) => th !== fixed && th.getBoundingClientRect().right > left + 1).map((th) => th.textContent.trim())
      })
      assert.deepEqual(hidden, [], 'columns under the fixed Actions column once scrolled to the end')
      await shot(browser, `${locale}-proxies-scrolled`)
      await click(browser, '.proxy-list__add')
      await waitFor('the proxy dialog', () => browser.execute(() => !!document.querySelector('.proxy-edit')?.offsetParent))
      await browser.execute(() => {
        const set = (n, v) => {
          const el = document.querySelector(`.proxy-edit [name="${n}"]`)
          el.value = v
          el.dispatchEvent(new Event('input'))
        }
        set('name', '   ')
        set('url', 'hello world')
      })
      await click(browser, '.proxy-edit .proxy-edit__save')
      await waitFor('the refusals', () => browser.execute(() => document.querySelectorAll('.proxy-edit .el-form-item__error').length === 2))
      await shot(browser, `${locale}-proxy-refused`)
      assertInside('proxy dialog', await dialogButtons(browser, '.proxy-edit', '.proxy-edit__save', '.proxy-edit__cancel'))
      // the two refusals do not overlap the fields below them
      const overlap = await browser.execute(() => {
        const errs = [...document.querySelectorAll('.proxy-edit .el-form-item__error')].map((e) => e.getBoundingClientRect())
        const port = document.querySelector('.proxy-edit [name="localPort"]').getBoundingClientRect()
        const url = document.querySelector('.proxy-edit [name="url"]').getBoundingClientRect()
        return errs[0].bottom > url.top + 1 || errs[1].bottom > port.top + 1
      })
      assert.equal(overlap, false)
    } finally {
      await endSession(s)
      home.remove()
    }
  })
}
