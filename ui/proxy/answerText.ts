// The reason of a failed proxy test in the page's language. The core answers (or refuses a test)
// with fixed Chinese texts, some with a value inside: each is shown through the tables with its
// value; a text of no known form is shown as it stands.
import { t } from '@/base/i18n'
import { errorText } from '@/host'
import type { TestProxyResult } from './ProxyService'

const EXIT_IP_FAILED = '查询当前ip失败: '
// The body the IP service's address gave through the proxy was no JSON: the proxy answered in the
// service's place (it could not reach it, or the remote server refused the connection).
const NO_JSON = 'error decoding response body'

/** A fixed text of the core: its pattern ({v} values, {kind} a link kind) and its table key. */
const FIXED: [RegExp, string][] = [
  [/^xray核心启动超时，已清理相关进程$/, 'proxy.coreNotReady'],
  [/^xray不存在: (?<v>.*)$/s, 'proxy.core.missing'],
  [/^无法获取应用目录$/, 'proxy.core.noAppDir'],
  [/^创建配置目录失败: (?<v>.*)$/s, 'proxy.core.configDirFailed'],
  [/^写入配置失败: (?<v>.*)$/s, 'proxy.core.configWriteFailed'],
  [/^端口 (?<v>\d+) 仍被占用，无法启动xray$/, 'proxy.core.portBusy'],
  [/^启动xray失败 \(重试后\): (?<v>.*) \(原始错误: .*\)$/s, 'proxy.core.startFailed'],
  [/^执行tasklist失败: (?<v>.*)$/s, 'proxy.core.listFailed'],
  [/^failed to create the HTTP client$/, 'proxy.core.noHttpClient'],
  [/^不支持的代理类型: (?<v>.*)$/s, 'proxy.link.unknownKind'],
  [/^(?<kind>HTTP|SOCKS5)代理格式错误: .*$/s, 'proxy.link.badFormat'],
  [/^(?<kind>Trojan|VLESS|VMess|Shadowsocks)链接格式错误$/, 'proxy.link.badFormat'],
  [/^(?<kind>Shadowsocks)格式错误$/, 'proxy.link.badFormat'],
  [/^端口解析失败$/, 'proxy.link.badPort'],
  [/^(?<kind>VMess)内容Base64解码失败$/, 'proxy.link.badBase64'],
  [/^(?<kind>Shadowsocks) Base64解码失败$/, 'proxy.link.badBase64'],
  [/^(?<kind>VMess)内容解码失败$/, 'proxy.link.badText'],
  [/^(?<kind>Shadowsocks)解码失败$/, 'proxy.link.badText'],
  [/^VMess配置JSON解析失败$/, 'proxy.link.badJson'],
  [/^代理链接缺少服务器地址或端口$/, 'proxy.link.noServer'],
  [/^(?<kind>Trojan|Shadowsocks)链接缺少密码$/, 'proxy.link.noPassword'],
  [/^(?<kind>VMess|VLESS)链接的用户ID不是UUID$/, 'proxy.link.badUuid'],
  [/^VMess链接的alterId超出范围 \(0-65535\): (?<v>.*)$/s, 'proxy.link.badAlterId'],
  [/^不支持的Shadowsocks加密方式: (?<v>.*)$/s, 'proxy.link.badMethod'],
]

/** A text of the core in the page's language. */
export function coreText(text: string): string {
  if (text.startsWith(EXIT_IP_FAILED)) {
    const detail = text.slice(EXIT_IP_FAILED.length)
    if (detail.startsWith(NO_JSON)) return t('proxy.ipServiceUnreachable')
    return `${t('proxy.exitIpFailed')}: ${detail}`
  }
  for (const [pattern, key] of FIXED) {
    const m = pattern.exec(text)
    if (!m) continue
    const g = m.groups ?? {}
    return t(key)
      .replace('{kind}', () => g.kind ?? '')
      .replace('{v}', () => g.v ?? '')
  }
  return text
}

/** The reason of a test answer whose code is not 200. */
export function answerText(r: Pick<TestProxyResult, 'msg'>): string {
  return coreText(r.msg ?? '')
}

/** The reason of a refused test call. */
export function refusalText(e: unknown): string {
  return coreText(errorText(e, String(e)))
}
