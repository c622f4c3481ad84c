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
    expect(css).toMatch(/body[^{]*\{[^}]*font-family:\s*var\(--tolvany-font-family\)/)
  })

  it('names the colour emoji font the set-up installs, after the text fonts', () => {
    const stack = (/--tolvany-font-family:\s*([^;]+);/.exec(css)?.[1] ?? '').split(',').map((f) => f.trim())
    expect(debianPackages).toContain('fonts-noto-color-emoji')
    expect(stack).toContain("'Noto Color Emoji'")
    expect(stack.indexOf("'Noto Color Emoji'")).toBeGreaterThan(stack.indexOf("'Noto Sans CJK SC'"))
    expect(stack.at(-1)).toBe('sans-serif')
  })

  it('gives every kind of control the page\'s stack (controls do not inherit it)', () => {
    const rule = /([^{}]+)\{[^}]*(?<![\w-])font-family:\s*var\(--tolvany-font-family\)[^}]*\}/.exec(css)
    const selectors = (rule?.[1] ?? '').split(',').map((s) => s.trim())
    expect(selectors).toEqual(expect.arrayContaining(['body', 'button', 'input', 'textarea', 'select']))
  })

  it('resets the body margin', () => {
    expect(css).toMatch(/html,\s*body\s*\{[^}]*margin:\s*0;/)
  })
})
