// A test page for the end-to-end tests: the proxy-required dialog on its own (the live-room page
// that opens it is not part of this program yet) and the player hooks with the HLS player, in the
// real web view.
import { createApp, h, ref } from 'vue'
import ElementPlus from 'element-plus'
import Hls from 'hls.js'
import 'element-plus/dist/index.css'
import { emit } from '@/host'
import ProxyRequiredDialog from '../../ProxyRequiredDialog.vue'
import { ProxyConfigHelper } from '../../ProxyConfigHelper'
import { ProxyService } from '../../ProxyService'

const shown = ref(true)
const events: unknown[] = []

createApp({
  setup: () => () =>
    h(ProxyRequiredDialog, {
      modelValue: shown.value,
      targetUrl: 'https://www.tiktok.com/@someone/live',
      'onUpdate:modelValue': (v: boolean) => (shown.value = v),
      onContinue: (v: boolean) => events.push(['continue', v]),
      'onOpen-proxy-manager': () => events.push(['open-proxy-manager']),
    }),
})
  .use(ElementPlus)
  .mount('#app')

Object.assign(window, { proxyTest: { ProxyConfigHelper, ProxyService, Hls, events, show: () => (shown.value = true) } })
setTimeout(() => void emit('frontend-ready').catch(() => {}), 500)
