import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { folderPath, inFolder, isAbsoluteWith } from './path'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost({ 'host:path.sep': () => '/' })
})
afterEach(() => host.restore())

describe('path helper', () => {
  it('builds folder and file paths with the core separator', async () => {
    expect(await folderPath('/r', 'p', '2026-01-02')).toBe('/r/p/2026-01-02/')
    expect(await folderPath('/r/', 'p')).toBe('/r//p/')
    expect(await inFolder('/r/p/', 'a.json')).toBe('/r/p/a.json')
    expect(await inFolder('/r/p', 'a.json')).toBe('/r/p/a.json')
  })

  it.each([
    ['/', '/home/a', true],
    ['/', 'home/a', false],
    ['/', 'C:\\a', false],
    ['/', '', false],
    ['\\', 'C:\\a', true],
    ['\\', 'c:/a', true],
    ['\\', '\\\\server\\share', true],
    ['\\', '/a', true],
    ['\\', 'C:a', false],
    ['\\', 'a\\b', false],
  ])('with %j, %j is absolute: %s', (sep, p, abs) => {
    expect(isAbsoluteWith(sep, p)).toBe(abs)
  })
})
