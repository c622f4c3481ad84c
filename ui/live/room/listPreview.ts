// A content list's preview: its own "playing" mark beside the engine's, and the host told that a
// preview is heard in the room while a live runs.
import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { t } from '@/base/i18n'
import type { PreviewPlayer } from './previewPlayer'

export function useListPreview(player: PreviewPlayer, liveRunning: () => boolean, label: string) {
  const previewPath = ref('')

  function stopPreview() {
    player.stop()
    previewPath.value = ''
  }

  async function preview(path: string) {
    player.stop()
    previewPath.value = path
    if (liveRunning()) ElMessage.info(t('contentList.previewInRoom'))
    const done = () => {
      if (previewPath.value === path) previewPath.value = ''
    }
    const failed = () => {
      done()
      ElMessage.error(t('contentList.playFail'))
    }
    try {
      await player.play(path, done, failed)
    } catch (e) {
      console.warn(`${label}: preview:`, e)
      failed()
    }
  }

  return { previewPath, preview, stopPreview }
}
