// The lazy chunk of "/proxyList": it only hands back the proxy list page of the bundle.
import ProxyList from './ProxyList.vue'

export default ProxyList
