// Page entry: the application with the router and the shell's services. The widget set's
// components and their styles come with the modules that use them (see vite.config.ts); only its
// base (the colour and size variables) is loaded here.
import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
// after the widget set's base, so that its font variable takes the page's stack
import './shell/page.css'
import App from './App.vue'
import { router } from './shell/router'
import { provideShellServices } from './shell/services'

const app = createApp(App).use(router)
provideShellServices(app)
app.mount('#app')
