// The project record and the audio store of the page, bound to the core's file commands, the
// path helper and the page's local storage. Every writer of an index uses this one store, so
// that its updates of one file are serialized.
import { ElMessage } from 'element-plus'
import { files, path as hostPath } from '@/host'
import { t } from '@/base/i18n'
import { createAudioStore, type StorePorts } from './project/audioStore'
import { PROJECT_UPDATED, createRecordStore, generateProjectInfo } from './project/record'

export * from './project/record'
export { safeProjectName, dayName, INDEX_FILE, type QueueItem, type UpdateResult, type CheckResult } from './project/audioStore'

export const storePorts: StorePorts = {
  readFile: files.readFile,
  writeFile: files.writeFile,
  fileExists: files.fileExists,
  listAudioFiles: files.listAudioFiles,
  listDirectories: files.listDirectories,
  folderPath: hostPath.folderPath,
  inFolder: hostPath.inFolder,
  isAbsolute: hostPath.isAbsolute,
  resourceDir: hostPath.resourceDir,
  join: hostPath.join,
  now: () => new Date(),
  report: (message) => console.warn('audio index:', message),
}

export const audioStore = createAudioStore(storePorts)

export const recordStore = createRecordStore({
  storage: {
    getItem: (k) => localStorage.getItem(k),
    setItem: (k, v) => localStorage.setItem(k, v),
  },
  announce: () => window.dispatchEvent(new Event(PROJECT_UPDATED)),
  showError: (m) => ElMessage.error(m),
  t,
})

export const projectUtils = {
  getProjectAudioPath: audioStore.getProjectAudioPath,
  getDelPath: audioStore.getDelPath,
  saveAudioMapping: audioStore.saveAudioMapping,
  removeAudioMappings: audioStore.removeAudioMappings,
  updateAudioMapping: audioStore.updateAudioMapping,
  readAudioMapping: audioStore.readAudioMapping,
  checkExistingAudioFiles: audioStore.checkExistingAudioFiles,
  nextScriptNumber: audioStore.nextScriptNumber,
  defaultAudioRoot: audioStore.defaultAudioRoot,
  audioRootFor: audioStore.audioRootFor,
  generateProjectInfo,
  saveConfigToStorage: recordStore.saveConfigToStorage,
  loadConfigFromStorage: recordStore.loadConfigFromStorage,
}

export const { loadConfigFromStorage, saveConfigToStorage } = recordStore
export default projectUtils
