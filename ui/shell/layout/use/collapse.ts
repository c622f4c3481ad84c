// The side menu's collapse flag: narrow below 1160 px, followed on every window resize.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

export const COLLAPSE_BELOW = 1160

export function useCollapse(): Ref<boolean> {
  const collapsed = ref(window.innerWidth < COLLAPSE_BELOW)
  const onResize = () => {
    collapsed.value = window.innerWidth < COLLAPSE_BELOW
  }
  onMounted(() => {
    window.addEventListener('resize', onResize)
    onResize()
  })
  onBeforeUnmount(() => window.removeEventListener('resize', onResize))
  return collapsed
}
