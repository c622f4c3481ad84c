// Page entry: the application with the widget set, list virtualization and the router.
import { createApp } from 'vue'
import ElementPlus from 'element-plus'
import 'element-plus/dist/index.css'
import VueVirtualScroller from 'vue-virtual-scroller'
import 'vue-virtual-scroller/dist/vue-virtual-scroller.css'
// after the widget set's styles, so that its font variable takes the page's stack
import './shell/page.css'
import App from './App.vue'
import { router } from './shell/router'
import { provideShellServices } from './shell/services'

const app = createApp(App).use(ElementPlus).use(VueVirtualScroller).use(router)
provideShellServices(app)
app.mount('#app')
