// The page's base stylesheet against what the set-up installs (the real rendering is checked in the
// program: tests/e2e/shell_page.e2e.mjs).
import { describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'

const css = fs.readFileSync(path.resolve(__dirname, 'page.css'), 'utf8')
const debianPackages = fs
  .readFileSync(path.resolve(__dirname, '../../scripts/deps-debian.txt'), 'utf8')
  .split('\n')
  .map((l) => l.trim())

describe('the page stylesheet', () => {
  it('names a CJK font of a package the set-up installs, for the page and the widget set', () => {
    const stack = /--tolvany-font-family:\s*([^;]+);/.exec(css)?.[1] ?? ''
    expect(stack).toContain("'Noto Sans CJK SC'")
    expect(debianPackages).toContain('fonts-noto-cjk')
    expect(css).toMatch(/--el-font-family:\s*var\(--tolvany-font-family\)/)
    expect(css).toMatch(/body\s*\{[^}]*font-family:\s*var\(--tolvany-font-family\)/)
  })

  it('resets the body margin', () => {
    expect(css).toMatch(/html,\s*body\s*\{[^}]*margin:\s*0;/)
  })
})
