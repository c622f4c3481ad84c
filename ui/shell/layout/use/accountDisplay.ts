// The account area: signed-in state, names, usage figures (re-read every 30 s while signed in),
// the profile refresh, sign-in, sign-out and the reaction to an expired session.
import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import type { UnlistenFn } from '@/host'
import { t } from '@/base/i18n'
import { NICKNAME_KEY, TOKEN_KEY, USER_NAME_KEY } from '../../account/server'
import type { ShellServices } from '../../services'
import { formatLlmUsage, formatTtsUsage } from '../format'

export const USAGE_PERIOD_MS = 30_000
export const PROFILE_THROTTLE_MS = 2000
export const SIGNED_OUT = '未登录'

const notices = () => import('../notices')

export function useAccountDisplay({ account, usage, events, storage, now }: ShellServices) {
  const isLoggedIn = ref(false)
  const userName = ref(SIGNED_OUT)
  const nickname = ref(SIGNED_OUT)
  const llmTokens = ref('0')
  const ttsTokens = ref('0')
  const showLogin = ref(false)

  const llmUsageText = computed(() => formatLlmUsage(llmTokens.value))
  const ttsUsageText = computed(() => formatTtsUsage(ttsTokens.value))
  const showNickname = computed(() => nickname.value !== '' && nickname.value !== SIGNED_OUT)

  let usageTimer: ReturnType<typeof setInterval> | undefined
  const unlisten: UnlistenFn[] = []
  let unmounted = false
  let profileRefreshing = false
  let lastProfileRefresh = 0

  async function readUsage() {
    try {
      const c = await usage()
      llmTokens.value = c.llm
      ttsTokens.value = c.tts
    } catch {
      llmTokens.value = '0'
    }
  }

  function refreshFromStorage() {
    isLoggedIn.value = !!storage.getItem(TOKEN_KEY)
    if (!isLoggedIn.value) return
    userName.value = storage.getItem(USER_NAME_KEY) ?? t('common.none')
    nickname.value = storage.getItem(NICKNAME_KEY) ?? '无'
    void readUsage()
  }

  async function refreshProfile() {
    if (!isLoggedIn.value) return
    try {
      const profile = await account.getUserDetail()
      if (profile?.data) {
        const nick = profile.data.nickname
        storage.setItem(NICKNAME_KEY, nick ?? '')
        nickname.value = nick ?? '无'
      }
    } catch {
      // a rejected token arrives as "token-expired"
    }
  }

  async function onAccountPopoverShow() {
    if (!isLoggedIn.value || profileRefreshing) return
    if (lastProfileRefresh && now() - lastProfileRefresh < PROFILE_THROTTLE_MS) return
    profileRefreshing = true
    try {
      await refreshProfile()
    } finally {
      lastProfileRefresh = now()
      profileRefreshing = false
    }
  }

  function onLoginSuccess() {
    isLoggedIn.value = true
    refreshFromStorage()
  }

  function onTokenExpired(payload: { message?: string } | null | undefined) {
    isLoggedIn.value = false
    userName.value = SIGNED_OUT
    nickname.value = SIGNED_OUT
    llmTokens.value = '0'
    ttsTokens.value = '0'
    showLogin.value = true
    notices().then(
      ({ ElMessage }) => ElMessage.warning(payload?.message || t('auth.tokenExpired')),
      (e) => console.warn('frame: the message box could not be loaded:', e),
    )
  }

  async function logout() {
    let ElMessage: Awaited<ReturnType<typeof notices>>['ElMessage']
    try {
      const widgets = await notices()
      ElMessage = widgets.ElMessage
      await widgets.ElMessageBox.confirm(t('confirmLogoutMsg'), t('confirmLogoutTitle'), {
        confirmButtonText: t('confirm'),
        cancelButtonText: t('cancel'),
        type: 'warning',
      })
    } catch {
      return
    }
    storage.removeItem(TOKEN_KEY)
    isLoggedIn.value = false
    ElMessage.success(t('logoutSuccess'))
    userName.value = '无'
  }

  function subscribe(event: string, handler: (payload: any) => void) {
    events
      .listen(event, (e) => handler(e.payload))
      .then((un) => (unmounted ? un() : unlisten.push(un)))
      .catch(() => {})
  }

  onMounted(() => {
    subscribe('global-login-success', onLoginSuccess)
    subscribe('token-expired', onTokenExpired)
    refreshFromStorage()
    if (isLoggedIn.value) void refreshProfile()
    usageTimer = setInterval(() => {
      if (isLoggedIn.value) void readUsage()
    }, USAGE_PERIOD_MS)
  })

  onBeforeUnmount(() => {
    unmounted = true
    if (usageTimer !== undefined) clearInterval(usageTimer)
    for (const un of unlisten.splice(0)) un()
  })

  return {
    isLoggedIn,
    userName,
    nickname,
    showNickname,
    llmUsageText,
    ttsUsageText,
    showLogin,
    onAccountPopoverShow,
    onLoginSuccess,
    logout,
  }
}
