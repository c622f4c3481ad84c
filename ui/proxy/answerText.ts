// The text of a failed test answer in the page's language. The core answers in Chinese with
// fixed texts; the two it sends with a failed test are shown through the tables, any other text
// as it stands.
import { t } from '@/base/i18n'
import type { TestProxyResult } from './ProxyService'

const EXIT_IP_FAILED = '查询当前ip失败: '
const CORE_NOT_READY = 'xray核心启动超时，已清理相关进程'

export function answerText(r: Pick<TestProxyResult, 'msg'>): string {
  const msg = r.msg ?? ''
  if (msg.startsWith(EXIT_IP_FAILED)) return `${t('proxy.exitIpFailed')}: ${msg.slice(EXIT_IP_FAILED.length)}`
  if (msg === CORE_NOT_READY) return t('proxy.coreNotReady')
  return msg
}
