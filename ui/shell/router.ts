// Routes: every page of the page registry is a child of "/", framed by the layout. A path that
// names no page shows the layout with an empty page rather than a blank window.
import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import Layout from './layout/Layout.vue'
import EmptyPage from './pages/EmptyPage.vue'
import { pages } from './pages'

export const routes: RouteRecordRaw[] = [
  {
    path: '/',
    component: Layout,
    children: [
      ...pages.map((p): RouteRecordRaw => ({ path: p.path, name: p.name, component: p.component })),
      { path: '/:unknown(.*)*', name: 'unknownPath', component: EmptyPage },
    ],
  },
]

export const router = createRouter({
  history: createWebHistory(),
  routes,
})
