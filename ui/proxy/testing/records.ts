// A proxy record with every field, for tests.
import type { ProxyRecord } from '../ProxyService'

export function record(over: Partial<ProxyRecord> = {}): ProxyRecord {
  return {
    id: '1',
    name: 'a',
    protocol: 'vmess',
    server: 'h',
    port: 443,
    username: '',
    password: '',
    url: 'vmess://x',
    localPort: 18080,
    status: 'offline',
    isActive: false,
    ip: '',
    country: '',
    ...over,
  }
}
