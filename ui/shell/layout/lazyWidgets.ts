// The frame's widgets that the first screen does not need at once, each in a chunk of its own
// that loads right after the frame is mounted, so that the frame's own chunk holds no widget
// code: the language select (a placeholder of its size until then), the hints of the menu and
// the account card (their triggers show at once, the tooltip joins them) and the account menu.
import { defineAsyncComponent, defineComponent, h, markRaw, onMounted, shallowRef, type Component } from 'vue'

export const LocaleSelect = defineAsyncComponent({
  loader: () => import('./LocaleSelect.vue'),
  loadingComponent: defineComponent({
    name: 'LocaleSelectPlaceholder',
    render: () => h('div', { class: 'locale-select', style: 'width: 140px; height: 24px' }),
  }),
  delay: 0,
})

export const AccountMenu = defineAsyncComponent(() => import('./AccountMenu.vue'))

let hintModule: Promise<Component> | undefined
const loadHint = () => (hintModule ??= import('./Hint.vue').then((m) => markRaw(m.default)))

/** A tooltip whose trigger is shown at once; the tooltip itself arrives with its chunk. */
export const LazyHint = defineComponent({
  name: 'LazyHint',
  inheritAttrs: false,
  setup(_, { attrs, slots }) {
    const hint = shallowRef<Component | null>(null)
    onMounted(() => {
      loadHint().then(
        (c) => (hint.value = c),
        (e) => console.warn('frame: the tooltip could not be loaded:', e),
      )
    })
    return () => (hint.value ? h(hint.value, attrs, slots) : slots.default?.())
  },
})
