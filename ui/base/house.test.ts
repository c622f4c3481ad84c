// The page groups stand on ui/base and ui/host; only the shell (and the entry) may import the shell.
import { describe, expect, it } from 'vitest'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative, resolve, dirname } from 'node:path'

const ui = resolve(__dirname, '..')
const groups = ['base', 'host', 'live', 'speech', 'proxy', 'connectors']

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name)
    if (name === 'node_modules') return []
    if (statSync(p).isDirectory()) return sources(p)
    return /\.(ts|vue)$/.test(name) ? [p] : []
  })
}

function importsOf(file: string): string[] {
  const text = readFileSync(file, 'utf8')
  const specs = [...text.matchAll(/(?:from\s+|import\s*\(\s*|import\s+|vi\.mock\(\s*)['"]([^'"]+)['"]/g)]
  return specs.map((m) => m[1])
}

function target(file: string, spec: string): string | null {
  if (spec.startsWith('@/')) return spec.slice(2)
  if (spec.startsWith('.')) return relative(ui, resolve(dirname(file), spec))
  return null
}

describe('house rules of the page', () => {
  it.each(groups)('%s imports nothing of the shell', (group) => {
    const offenders = sources(join(ui, group)).flatMap((file) =>
      importsOf(file)
        .filter((spec) => target(file, spec)?.split('/')[0] === 'shell')
        .map((spec) => `${relative(ui, file)}: ${spec}`),
    )
    expect(offenders).toEqual([])
  })
})
