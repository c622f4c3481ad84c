// A list's own preview player, apart from the engine's: plays one file's bytes from a blob
// address, releases the address when it ends, fails or is stopped.
import { fs } from '@/host'

export interface PreviewPorts {
  readBytes(path: string): Promise<Uint8Array>
  makeAudio(src: string): HTMLAudioElement
  createUrl(blob: Blob): string
  revokeUrl(url: string): void
}

export const defaultPreviewPorts: PreviewPorts = {
  readBytes: fs.readFile,
  makeAudio: (src) => new Audio(src),
  createUrl: (b) => URL.createObjectURL(b),
  revokeUrl: (u) => URL.revokeObjectURL(u),
}

export interface PreviewPlayer {
  /** Stops any preview, then plays the file; resolves when it has started, rejects on failure. */
  play(path: string, onEnd: () => void, onError: () => void): Promise<void>
  stop(): void
}

export function createPreviewPlayer(ports: PreviewPorts = defaultPreviewPorts): PreviewPlayer {
  let current: { audio: HTMLAudioElement; url: string } | null = null
  let generation = 0

  function release() {
    if (!current) return
    const { audio, url } = current
    current = null
    audio.onended = audio.onerror = null
    audio.pause()
    ports.revokeUrl(url)
  }

  return {
    async play(path, onEnd, onError) {
      release()
      const mine = ++generation
      const bytes = await ports.readBytes(path)
      if (mine !== generation) return
      const url = ports.createUrl(new Blob([bytes as BlobPart], { type: 'audio/mpeg' }))
      const audio = ports.makeAudio(url)
      current = { audio, url }
      audio.onended = () => {
        if (current?.audio !== audio) return
        release()
        onEnd()
      }
      audio.onerror = () => {
        if (current?.audio !== audio) return
        release()
        onError()
      }
      try {
        await audio.play()
      } catch (e) {
        if (current?.audio === audio) release()
        throw e
      }
    },
    stop() {
      generation++
      release()
    },
  }
}
