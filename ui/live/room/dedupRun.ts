// The de-duplication run of the existing-audio dialog: every file passes in place through the
// core's `modify_audio` (which replaces a file only through a new file and a rename) with one
// parameter set drawn per run. A file the core refuses stays as it was and is reported.
import type { QueueItem } from '../project/audioStore'

export interface AudioModificationParams {
  speed: number
  pitch: number
  volume: number
  tempo: number
  reverb: number
  echo: number
}

export interface DedupPorts {
  modifyAudio(inputPath: string, outputPath: string, params: AudioModificationParams): Promise<void>
  random(): number
}

export interface DedupProgress {
  percent: number
  /** files done so far and the total, for the progress text */
  current: number
  total: number
}

export interface DedupResult {
  items: QueueItem[]
  /** paths the core refused, with its reason */
  failed: { path: string; reason: string }[]
}

/** One set per run; each value from its own draw: speed and volume in [0.9, 1.1), ... */
export function drawParams(random: () => number): AudioModificationParams {
  return {
    speed: 1 + (random() - 0.5) * 0.2,
    pitch: (random() - 0.5) * 4,
    volume: 0.9 + random() * 0.2,
    tempo: 1 + (random() - 0.5) * 0.1,
    reverb: random() * 0.1,
    echo: random() * 0.1,
  }
}

export async function runDedup(
  queue: readonly QueueItem[],
  ports: DedupPorts,
  onProgress: (p: DedupProgress) => void,
): Promise<DedupResult> {
  const params = drawParams(ports.random)
  const failed: DedupResult['failed'] = []
  const n = queue.length
  for (let i = 0; i < n; i++) {
    const item = queue[i]
    try {
      await ports.modifyAudio(item.path, item.path, params)
      onProgress({ percent: Math.round(((i + 1) / n) * 100), current: i + 1, total: n })
    } catch (e) {
      failed.push({ path: item.path, reason: typeof e === 'string' ? e : String(e) })
    }
  }
  return { items: queue.map((q) => ({ type: q.type, path: q.path, text: q.text })), failed }
}
