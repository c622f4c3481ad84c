// The tag of a record's protocol in the list and in the edit dialog's preview.
export type TagType = 'primary' | 'success' | 'warning' | 'info' | 'danger'

const TAGS: Record<string, { type: TagType; label: string }> = {
  socks5: { type: 'primary', label: 'SOCKS5' },
  http: { type: 'success', label: 'HTTP' },
  https: { type: 'success', label: 'HTTPS' },
  vmess: { type: 'warning', label: 'VMess' },
  vless: { type: 'info', label: 'VLESS' },
  trojan: { type: 'danger', label: 'Trojan' },
  shadowsocks: { type: 'warning', label: 'SS' },
}

export function protocolTag(protocol: string): { type: TagType; label: string } {
  return TAGS[protocol] ?? { type: 'info', label: String(protocol ?? '').toUpperCase() }
}
