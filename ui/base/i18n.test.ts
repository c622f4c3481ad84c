import { afterEach, describe, expect, it } from 'vitest'
import { computed } from 'vue'
import { availableLocales, currentLocale, messages, reloadLocaleForTest, setLocale, t } from './i18n'
import { requiredKeys } from './locales/keys.fixture'

afterEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
})

describe('message tables', () => {
  const cn = Object.keys(messages['zh-CN']).sort()
  const tw = Object.keys(messages['zh-TW']).sort()
  const en = Object.keys(messages.en).sort()

  it('zh-CN holds every key the pages use, zh-TW the same set, en all but two', () => {
    expect(requiredKeys).toHaveLength(415)
    expect(requiredKeys.filter((k) => !cn.includes(k))).toEqual([])
    expect(tw).toEqual(cn)
    expect(cn.filter((k) => !en.includes(k))).toEqual(['auth.tokenExpired', 'common.none'])
    expect(en.filter((k) => !cn.includes(k))).toEqual([])
  })

  it('has no empty text, and every locale keeps the placeholders of zh-CN', () => {
    for (const [code, table] of Object.entries(messages)) {
      for (const [key, text] of Object.entries(table)) {
        expect(text.trim(), `${code} ${key}`).not.toBe('')
        const want = messages['zh-CN'][key].match(/\{\w+\}/g) ?? []
        expect(text.match(/\{\w+\}/g) ?? [], `${code} ${key}`).toEqual(want)
      }
    }
  })

  it.each([
    ['zh-CN', 'menu.proxyList', '网络代理'],
    ['zh-TW', 'menu.proxyList', '網路代理'],
    ['zh-TW', 'menu.projects', '我的專案'],
    ['zh-TW', 'common.save', '儲存'],
    ['en', 'pageTitle.liveRoom', 'AI Live Room'],
    ['zh-TW', 'logout', '登出'],
    ['zh-CN', 'layout.helpText', '0人工24小时无人值守\nAI自动解说  智能互动'],
    ['en', 'auth.appName', 'Tolvany'],
    ['zh-CN', 'cloneVoice.deleteConfirm', '确定要删除这个自定义音色 "{name}" 吗？请确保主播未使用该音色'],
    ['zh-CN', 'halvern.system.welcome', '欢迎使用Tolvany，输入直播地址【连接直播间】'],
  ])('%s %s reads %j', (code, key, text) => {
    expect(messages[code][key]).toBe(text)
  })

  // Mainland words a Taiwanese reader would not use, with the word used in Taiwan.
  const mainlandWords: [string, string][] = [
    ['網絡', '網路'], ['項目', '專案'], ['設置', '設定'], ['信息', '資訊'], ['文件', '檔案'],
    ['用戶', '使用者'], ['啓', '啟'], ['視頻', '影片'], ['音頻', '音訊'], ['默認', '預設'],
    ['登錄', '登入'], ['保存', '儲存'], ['程序', '程式'], ['服務器', '伺服器'], ['鏈接', '連結'],
    ['支持', '支援'], ['創建', '建立'], ['加載', '載入'], ['數據', '資料'], ['端口', '連接埠'],
    ['協議', '協定'], ['粘貼', '貼上'], ['點擊', '點選'], ['打開', '開啟'], ['質量', '品質'],
    ['在線', '線上'], ['獲取', '取得'], ['超時', '逾時'], ['隊列', '佇列'], ['克隆', '複製'],
    ['點贊', '按讚'], ['軟件', '軟體'], ['設備', '裝置'], ['文本', '文字'], ['窗口', '視窗'],
    ['自定義', '自訂'], ['字符', '字元'], ['當前', '目前'], ['配置', '設定'], ['進程', '執行程式'],
    ['觀衆', '觀眾'], ['爲', '為'], ['裏', '裡'], ['“', '「'], ['退出登入', '登出'], ['地址', '網址'],
  ]

  it.each(mainlandWords)('zh-TW has no %j (Taiwan: %j)', (word) => {
    const hits = Object.entries(messages['zh-TW']).filter(([, text]) => text.includes(word))
    expect(hits.map(([key]) => key)).toEqual([])
  })

  it('lists the three locales in order with their own labels', () => {
    expect(availableLocales.map((l) => [l.value, l.label])).toEqual([
      ['zh-CN', '简体中文'],
      ['zh-TW', '繁體中文'],
      ['en', 'English'],
    ])
  })
})

describe('t and setLocale', () => {
  it.each([
    // locale, key, text: own table, then zh-CN, then the key itself
    ['en', 'auth.tokenExpired', '登录已过期，请重新登录'],
    ['en', 'common.none', '无'],
    ['en', 'login', 'Sign In'],
    ['zh-TW', 'common.none', '無'],
    ['fr', 'login', '登录'],
    ['', 'menu.projects', '我的项目'],
    ['zh-CN', 'no.such.key', 'no.such.key'],
    ['en', 'no.such.key', 'no.such.key'],
    ['en', 'auth.forgot', 'Forgot password?'],
    ['en', 'auth.forgot.tip', 'Please contact sales to reset password'],
  ])('locale %j: t(%j) = %j', (code, key, text) => {
    currentLocale.value = code
    expect(t(key)).toBe(text)
  })

  it('setLocale stores the code unchecked and a reload starts with it', () => {
    setLocale('zh-TW')
    expect(localStorage.getItem('locale')).toBe('zh-TW')
    currentLocale.value = 'zh-CN'
    reloadLocaleForTest()
    expect(currentLocale.value).toBe('zh-TW')
    setLocale('xx-YY')
    expect(currentLocale.value).toBe('xx-YY')
    expect(localStorage.getItem('locale')).toBe('xx-YY')
    expect(t('login')).toBe('登录')
  })

  it.each([[null], ['']])('a stored locale of %j starts in zh-CN', (stored) => {
    if (stored !== null) localStorage.setItem('locale', stored)
    reloadLocaleForTest()
    expect(currentLocale.value).toBe('zh-CN')
  })

  it('texts computed from t follow a locale change at once', () => {
    const label = computed(() => t('menu.liveRoom'))
    expect(label.value).toBe('AI直播间')
    setLocale('en')
    expect(label.value).toBe('Live Room')
    setLocale('zh-TW')
    expect(label.value).toBe('AI直播間')
  })
})
