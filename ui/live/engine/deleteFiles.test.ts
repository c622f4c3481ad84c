// Deleting the project's files through the core's real delete_directory.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { files, path } from '@/host'
import { createAudioStore } from '../project/audioStore'
import { storePorts } from '../projectUtils'
import { haveCore, installCoreFiles, type CoreFiles } from '../testing/coreFiles'
import { engineWith } from '../testing/engineFakes'

let tmp: string
let core: CoreFiles

beforeAll(() => {
  if (!haveCore) throw new Error('build the program first: the deletion is tested against the core (tolvany-call)')
})
beforeEach(() => {
  tmp = mkdtempSync(join(tmpdir(), 'tolvany-engine-delete-'))
  core = installCoreFiles(join(tmp, 'program'))
})
afterEach(() => {
  core.restore()
  rmSync(tmp, { recursive: true, force: true })
})

function engineOnCore(projectName: string) {
  const root = join(tmp, 'parent', 'LiveResource')
  for (const p of [join(root, 'x.mp3'), join(root, '好物', '2026-12-30', '0.mp3'), join(root, '别的', '0.mp3')]) {
    mkdirSync(join(p, '..'), { recursive: true })
    writeFileSync(p, 'mp3')
  }
  const s = engineWith('[A]\na')
  s.rig.inputs.project.name = projectName
  s.rig.inputs.audioRoot = root
  s.rig.ports.files.deleteDirectory = files.deleteDirectory
  s.rig.ports.store = createAudioStore({ ...storePorts, folderPath: path.folderPath })
  return { ...s, root }
}

describe('deleting the project files on disk', () => {
  it('an empty project name deletes nothing: the audio root and its parent survive', async () => {
    const { engine, rig, root } = engineOnCore('')
    expect(await engine.deleteProjectFiles()).toBe(false)
    expect(existsSync(join(root, 'x.mp3'))).toBe(true)
    expect(existsSync(join(root, '好物', '2026-12-30', '0.mp3'))).toBe(true)
    expect(core.calls('delete_directory')).toEqual([])
    expect(rig.messages).toEqual([{ kind: 'error', text: 'halvern.message.deleteProjectFilesFail' }])
  })

  it('a named project loses its own folder only', async () => {
    const { engine, root } = engineOnCore('好物')
    expect(await engine.deleteProjectFiles()).toBe(true)
    expect(existsSync(join(root, '好物'))).toBe(false)
    expect(existsSync(join(root, 'x.mp3'))).toBe(true)
    expect(existsSync(join(root, '别的', '0.mp3'))).toBe(true)
  })
})
