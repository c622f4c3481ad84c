import { describe, expect, it } from 'vitest'
import { defineComponent } from 'vue'
import { routes } from './router'
import { menuEntries, pageKeyOfPath, pages, pagePath, titleKeyOf, type PageEntry } from './pages'

describe('the page registry', () => {
  it('gives the side menu its entries in list order, pages without a menu entry left out', () => {
    expect(menuEntries().map((m) => [m.key, m.label, m.path])).toEqual([
      ['liveRoom', 'menu.liveRoom', '/'],
      ['projects', 'menu.projects', '/projects'],
      ['anchors', 'menu.anchors', '/anchors'],
      ['voiceClone', 'menu.voiceClone', '/voiceClone'],
      ['proxyList', 'menu.proxyList', '/proxyList'],
    ])
  })

  it.each([
    ['/', 'liveRoom', 'pageTitle.liveRoom'],
    ['/projects', 'projects', 'pageTitle.projects'],
    ['/anchors', 'anchors', 'pageTitle.anchors'],
    ['/voiceClone', 'voiceClone', 'pageTitle.voiceClone'],
    ['/modelLibrary', 'modelLibrary', 'pageTitle.modelLibrary'],
    ['/proxyList', 'proxyList', 'pageTitle.proxyList'],
    // no key of its own, and paths that name no page: the home page's key and title
    ['/project-edit', 'liveRoom', 'pageTitle.liveRoom'],
    ['/no/such/page', 'liveRoom', 'pageTitle.liveRoom'],
    ['/Projects', 'liveRoom', 'pageTitle.liveRoom'],
  ])('path %s has key %s and title %s', (path, key, title) => {
    expect(pageKeyOfPath(path)).toBe(key)
    expect(titleKeyOf(pageKeyOfPath(path))).toBe(title)
  })

  it('every entry becomes a child route of the layout, with a catch-all after them', () => {
    const children = routes[0].children!
    expect(routes).toHaveLength(1)
    expect(routes[0].path).toBe('/')
    expect(children.slice(0, pages.length).map((r) => [r.path, r.name])).toEqual(pages.map((p) => [p.path, p.name]))
    expect(children.slice(pages.length).map((r) => r.name)).toEqual(['unknownPath'])
  })

  it('an entry added to a list reaches the menu, the key lookup and the title', () => {
    const Extra = defineComponent({ name: 'Extra', render: () => null })
    const list: PageEntry[] = [
      ...pages,
      { path: '/extra', name: 'extra', component: Extra, key: 'extra', title: 'pageTitle.extra', menu: { label: 'menu.extra', icon: Extra } },
    ]
    expect(menuEntries(list).at(-1)).toMatchObject({ key: 'extra', label: 'menu.extra', path: '/extra' })
    expect(pageKeyOfPath('/extra', list)).toBe('extra')
    expect(titleKeyOf('extra', list)).toBe('pageTitle.extra')
    expect(pagePath(list.at(-1)!)).toBe('/extra')
  })
})
