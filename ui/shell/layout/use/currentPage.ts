// The current page's key (which menu entry is marked) and the top bar's title. The title is kept
// as text, so a language switch recomputes it here; every other label follows the locale itself.
import { onMounted, ref, watch } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { ElMessage } from 'element-plus'
import { setLocale } from '@/base/i18n'
import { HOME_KEY, pageKeyOfPath } from '../../pages'
import { pageTitle } from '../format'

export function useCurrentPage() {
  const router = useRouter()
  const route = useRoute()
  const activeMenu = ref<string>(HOME_KEY)
  const currentTitle = ref(pageTitle(HOME_KEY))

  function show(key: string) {
    activeMenu.value = key
    currentTitle.value = pageTitle(key)
  }

  function selectMenu(key: string, path: string) {
    void router.push(path)
    show(key)
  }

  function changeLocale(code: string) {
    // a toast said in the previous language is not left on the page in the new one
    ElMessage.closeAll()
    setLocale(code)
    currentTitle.value = pageTitle(activeMenu.value)
  }

  onMounted(() => show(pageKeyOfPath(route.path)))

  // Navigation that does not come from the menu (another page pushing a path) keeps menu and title right.
  watch(
    () => route.path,
    (p) => {
      const key = pageKeyOfPath(p)
      if (key !== activeMenu.value) show(key)
    },
  )

  return { activeMenu, currentTitle, selectMenu, changeLocale }
}
