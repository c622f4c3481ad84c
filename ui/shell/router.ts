// Routes: every page is a child of "/", framed by the layout. Four pages load on first visit.
import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import Layout from './layout/Layout.vue'
import Halvern from './pages/Halvern.vue'
import MyProjects from './pages/MyProjects.vue'
import ProjectEdit from './pages/ProjectEdit.vue'

export const routes: RouteRecordRaw[] = [
  {
    path: '/',
    component: Layout,
    children: [
      { path: '', name: 'AI直播间', component: Halvern },
      { path: 'projects', name: '我的项目', component: MyProjects },
      { path: 'project-edit', name: 'ProjectEdit', component: ProjectEdit },
      { path: '/anchors', name: 'anchors', component: () => import('./pages/Anchors.vue') },
      { path: '/voiceClone', name: 'voiceClone', component: () => import('./pages/CloneVoiceList.vue') },
      { path: '/modelLibrary', name: 'modelLibrary', component: () => import('./pages/ModelLibrary.vue') },
      { path: '/proxyList', name: 'proxyList', component: () => import('./pages/proxyListChunk') },
    ],
  },
]

export const router = createRouter({
  history: createWebHistory(),
  routes,
})
