// The text shown for a failed voice delete, in the page's language. The client fails with fixed
// Chinese texts, or with "删除音色失败: " and the transport's "HTTP <status>: <body>": the host
// reads the server's own message from the body, not the transport.
import { t } from '@/base/i18n'
import { errorText } from '@/host'

const FIXED: Record<string, string> = {
  '音色不存在，请检查音色 URI 是否正确': 'voice.delete.unknownUri',
  'API 密钥无效或已过期': 'voice.delete.keyRefused',
  '没有删除该音色的权限': 'voice.delete.forbidden',
  '音色不存在或已被删除': 'voice.delete.gone',
}
const PREFIX = '删除音色失败'

/** The server's message in a reply body: its "message" (or "error") member, else the body's text. */
function serverMessage(body: string): string {
  try {
    const j = JSON.parse(body)
    const m = j?.message ?? j?.error?.message ?? j?.error
    if (typeof m === 'string' && m.trim()) return m.trim()
  } catch {
    // not JSON: the text as it stands
  }
  return body.trim()
}

export function deleteFailText(e: unknown): string {
  const message = errorText(e).trim()
  if (FIXED[message]) return t(FIXED[message])
  let reason = message.startsWith(PREFIX) ? message.slice(PREFIX.length).replace(/^[:：]\s*/, '') : message
  const http = /^HTTP (\d{3}):?\s*([\s\S]*)$/.exec(reason)
  if (http) reason = serverMessage(http[2]) || `HTTP ${http[1]}`
  if (!reason || reason === PREFIX) return t('voice.uploader.deleteFail')
  return `${t('voice.uploader.deleteFail')}: ${reason}`
}
