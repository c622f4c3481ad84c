// The one list of the page's pages. The router, the side menu and the top bar's title all read it:
// adding a page is adding one entry here.
// Every page is a chunk of its own, so that the frame mounts (and the splash hands over) without
// waiting for any page. The home page is an async component rather than a lazy route: the frame
// is shown at once and the home page loads right behind it; a lazy route would hold the frame back
// until the page's chunk has arrived.
import { defineAsyncComponent, type Component } from 'vue'
import type { RouteComponent } from 'vue-router'
import { Connection, Document, Headset, Microphone, VideoCamera } from '@element-plus/icons-vue'

/** The home page: loading starts when the frame first shows it. */
const Halvern = defineAsyncComponent(() => import('@/live/room/LiveRoom.vue'))

export interface PageEntry {
  /** Route path: relative ("projects", "" for the root) or absolute ("/anchors"); always under "/". */
  path: string
  /** Route name. */
  name: string
  /**
   * The page, or a function loading it on first visit (a chunk of its own; the route waits for
   * it), or an async component (the frame shows first, the page loads behind it).
   */
  component: RouteComponent | (() => Promise<RouteComponent | { default: RouteComponent }>)
  /** The page's key: marks its menu entry and names its title. Absent: neither. */
  key?: string
  /** Message key of the top bar's title while the page is shown. */
  title?: string
  /** Side-menu entry, in list order; absent: the page has no entry. */
  menu?: { label: string; icon: Component }
}

export const pages: readonly PageEntry[] = [
  {
    path: '',
    name: 'AI直播间',
    component: Halvern,
    key: 'liveRoom',
    title: 'pageTitle.liveRoom',
    menu: { label: 'menu.liveRoom', icon: VideoCamera },
  },
  {
    path: 'projects',
    name: '我的项目',
    component: () => import('@/live/pages/MyProjects.vue'),
    key: 'projects',
    title: 'pageTitle.projects',
    menu: { label: 'menu.projects', icon: Document },
  },
  { path: 'project-edit', name: 'ProjectEdit', component: () => import('@/live/pages/ProjectEdit.vue') },
  {
    path: '/anchors',
    name: 'anchors',
    component: () => import('@/live/pages/Anchors.vue'),
    key: 'anchors',
    title: 'pageTitle.anchors',
    menu: { label: 'menu.anchors', icon: Headset },
  },
  {
    path: '/voiceClone',
    name: 'voiceClone',
    component: () => import('@/speech/CloneVoiceList.vue'),
    key: 'voiceClone',
    title: 'pageTitle.voiceClone',
    menu: { label: 'menu.voiceClone', icon: Microphone },
  },
  {
    path: '/modelLibrary',
    name: 'modelLibrary',
    component: () => import('@/live/pages/ModelLibrary.vue'),
    key: 'modelLibrary',
    title: 'pageTitle.modelLibrary',
  },
  {
    path: '/proxyList',
    name: 'proxyList',
    component: () => import('../proxy/proxyListChunk'),
    key: 'proxyList',
    title: 'pageTitle.proxyList',
    menu: { label: 'menu.proxyList', icon: Connection },
  },
]

/** The page every other path falls back to: its menu entry and title stand for unknown paths. */
export const HOME_KEY = 'liveRoom'

/** The address of an entry as the browser shows it ("projects" → "/projects"). */
export function pagePath(page: PageEntry): string {
  return page.path.startsWith('/') ? page.path : `/${page.path}`
}

export interface MenuEntry {
  key: string
  label: string
  icon: Component
  path: string
}

/** The side menu, in list order. */
export function menuEntries(list: readonly PageEntry[] = pages): MenuEntry[] {
  return list.flatMap((p) => (p.key && p.menu ? [{ key: p.key, label: p.menu.label, icon: p.menu.icon, path: pagePath(p) }] : []))
}

/** The key of the page at a path; every path without a keyed page gives the home key. */
export function pageKeyOfPath(path: string, list: readonly PageEntry[] = pages): string {
  return list.find((p) => p.key && pagePath(p) === path)?.key ?? HOME_KEY
}

/** The title's message key of a page key; a key without a title gives the home page's. */
export function titleKeyOf(key: string, list: readonly PageEntry[] = pages): string {
  const own = list.find((p) => p.key === key)?.title
  return own ?? list.find((p) => p.key === HOME_KEY)!.title!
}
