// The live-room settings drawer's fields and rules: loading the record into it, the project
// picker, the generated persona and script, the custom cloud voices, the audio root, the local
// model's reference audio, and saving the drawer as the record's current project.
import { computed, reactive, ref, watch } from 'vue'
import AnchorService, { CUSTOM_VOICE_TYPE, cloneVoiceList, readCustomVoices, writeCustomVoices, type VoiceOption } from '../anchors/AnchorService'
import { DEFAULT_CLONE_VOICE, LIVE_ROOM_VOICE, generateProjectInfo, type LiveConfig, type ProjectEntry } from '../project/record'

export const DEFAULT_EDGE_VOICE = LIVE_ROOM_VOICE
export const ALL_KINDS = ['chat', 'gift', 'like', 'follow', 'comein'] as const
export const CLONE_LANGUAGES = ['zh-CN', 'en-US', 'ja-JP', 'ko-KR']
export const LOCAL_KEYS = { baseUrl: 'cosyVoiceBaseUrl', audio: 'cosyVoiceAudioFilePath', text: 'cosyVoicePromptText' } as const
export const AUDIO_ROOT_KEY = 'audioSavePath'
export const REFERENCE_AUDIO_MAX_S = 10

export type Answer = 'confirm' | 'cancel' | 'close'

export interface DrawerPorts {
  t(key: string): string
  message(kind: 'success' | 'warning' | 'error' | 'info', text: string): void
  confirm(message: string, title: string, options?: { confirmText?: string; cancelText?: string }): Promise<Answer>
  storage: Pick<Storage, 'getItem' | 'setItem'>
  loadRecord(): LiveConfig | null
  /** false when it could not be stored (the store showed why) */
  saveRecord(record: LiveConfig): boolean
  hasToken(): boolean
  openLogin(): void
  loggedInHere(): boolean
  resetPlayHistory(): void
  llm: {
    createVirtualAnchor(info: string, language: string, role: string): Promise<string>
    getReferenceSpeech(info: string, language: string): Promise<string>
    getKeywordGeneration(info: string, language: string): Promise<string>
    deleteCustomVoice(id: string): Promise<void>
  }
  defaultAudioRoot(): Promise<string>
  isAbsolute(path: string): Promise<boolean>
  separator(): Promise<string>
  selectDirectory(): Promise<string | null>
  openDirectory(path: string): Promise<void>
  openAudioFile(options: { title: string; filters: { name: string; extensions: string[] }[] }): Promise<string | null>
  /** the duration in seconds of an audio file; rejects with a message key when it cannot load */
  audioDuration(path: string): Promise<number>
  emitBus(event: string): void
  /** the local model's default base address (a setting) */
  defaultLocalBaseUrl(): string
}

const anchors = new AnchorService()
const LANGUAGES = anchors.getLanguageOptions()
const VOICES = anchors.getVoiceOptions()

export function createLiveDrawer(ports: DrawerPorts) {
  const { t } = ports
  const f = reactive({
    name: '',
    price: '',
    specs: '',
    sell: '',
    sellingPoint: '',
    deliveryMethod: '',
    type: '1',
    referenceSpeech: '',
    referenceKeywords: {} as Record<string, string[]>,
    anchorName: '',
    context: '',
    characteristics: '',
    sex: 'female',
    voice: DEFAULT_EDGE_VOICE,
    cloudVoice: DEFAULT_CLONE_VOICE,
    language: 'zh-CN',
    rate: 10,
    volume: 0,
    audioRoot: ports.storage.getItem(AUDIO_ROOT_KEY) ?? '',
    intervalMode: 'auto' as 'auto' | 'manual',
    manualInterval: 6,
    checkList: [...ALL_KINDS] as string[],
    replyKinds: ['chat', 'gift'] as string[],
    projects: [] as ProjectEntry[],
    languageLabel: '中文',
    localBaseUrl: ports.storage.getItem(LOCAL_KEYS.baseUrl) ?? ports.defaultLocalBaseUrl(),
    localAudio: ports.storage.getItem(LOCAL_KEYS.audio) ?? '',
    localText: ports.storage.getItem(LOCAL_KEYS.text) ?? '',
  })
  const busy = reactive({ persona: false, script: false })
  const cloudVoices = ref<VoiceOption[]>(cloneVoiceList(ports.storage))
  const defaultRoot = ref('')
  /** set while the drawer is filled by a load or a pick, so that the voice watches keep the stored voice */
  let loading = 0

  const languageOptions = computed(() => (f.sex === 'clone' || f.sex === 'cosyVoice' ? LANGUAGES.filter((l) => CLONE_LANGUAGES.includes(l.value)) : LANGUAGES))
  const voiceOptions = computed(() => VOICES.filter((v) => v.language === f.language && v.sex === f.sex))
  const selectedCustom = computed(() => cloudVoices.value.find((v) => v.value === f.cloudVoice && v.type === CUSTOM_VOICE_TYPE) ?? null)

  function relabel() {
    f.languageLabel = languageOptions.value.find((l) => l.value === f.language)?.label ?? '中文'
  }

  function firstVoice() {
    f.voice = voiceOptions.value[0]?.value ?? DEFAULT_EDGE_VOICE
  }

  function ensureCloudVoice() {
    if (!cloudVoices.value.some((v) => v.value === f.cloudVoice)) f.cloudVoice = DEFAULT_CLONE_VOICE
  }

  watch(
    () => f.language,
    () => {
      if (loading) return relabel()
      firstVoice()
      relabel()
    },
  )
  watch(
    () => f.sex,
    (kind) => {
      if (loading) return relabel()
      if (kind === 'clone' && !CLONE_LANGUAGES.includes(f.language)) f.language = 'zh-CN'
      firstVoice()
      relabel()
      if (kind === 'clone') ensureCloudVoice()
    },
    { flush: 'sync' },
  )
  watch(
    () => f.replyKinds.slice(),
    (now, before) => {
      for (const k of now) if (!before.includes(k) && !f.checkList.includes(k)) f.checkList.push(k)
    },
  )
  watch(
    () => f.checkList.length,
    (n) => {
      if (n === 0) f.checkList.push(...ALL_KINDS)
    },
  )
  for (const [field, key] of [['localBaseUrl', LOCAL_KEYS.baseUrl], ['localAudio', LOCAL_KEYS.audio], ['localText', LOCAL_KEYS.text]] as const) {
    watch(
      () => f[field],
      (v) => {
        try {
          ports.storage.setItem(key, v)
        } catch (e) {
          console.warn('drawer: not stored', key, e)
        }
      },
    )
  }

  async function withLoading(fill: () => Promise<void> | void) {
    loading++
    try {
      await fill()
    } finally {
      // the watches run before this returns (sync) or at the next flush (pre): wait for that flush
      await Promise.resolve()
      loading--
    }
  }

  async function initDefaultAudioRoot() {
    try {
      defaultRoot.value = await ports.defaultAudioRoot()
    } catch (e) {
      console.warn('drawer: default audio root:', e)
    }
    if (!f.audioRoot || !(await ports.isAbsolute(f.audioRoot))) f.audioRoot = defaultRoot.value
  }

  async function resolveAudioRoot(path: string | undefined | null): Promise<string> {
    if (path && (await ports.isAbsolute(path))) return path
    if (!defaultRoot.value) await initDefaultAudioRoot()
    return defaultRoot.value
  }

  function fillFromEntry(e: Partial<ProjectEntry>, deliveryAlways: boolean) {
    const p = e.project ?? {}
    const a = (e.anchor ?? {}) as Partial<ProjectEntry['anchor']>
    f.name = p.name ?? ''
    f.price = p.price ?? ''
    f.specs = p.specs ?? ''
    f.sell = p.sell ?? ''
    f.sellingPoint = p.sellingPoint ?? ''
    if (deliveryAlways || (p.type ?? '1') !== '3') f.deliveryMethod = p.deliveryMethod ?? ''
    f.type = p.type ?? '1'
    f.referenceSpeech = p.referenceSpeech ?? ''
    f.referenceKeywords = p.referenceKeywords && typeof p.referenceKeywords === 'object' ? { ...p.referenceKeywords } : {}
    f.anchorName = a.name ?? ''
    f.context = a.context ?? ''
    f.characteristics = a.characteristics ?? ''
    f.sex = a.sex ?? 'female'
    f.language = a.language ?? 'zh-CN'
    f.voice = a.voice || DEFAULT_EDGE_VOICE
    f.cloudVoice = a.sex === 'clone' && a.voice ? a.voice : DEFAULT_CLONE_VOICE
    f.rate = typeof a.rate === 'number' ? a.rate : 0
    f.volume = typeof a.volume === 'number' ? a.volume : 0
  }

  /** record → drawer; no record changes nothing; never touches the play history. */
  async function loadProjectConfig() {
    const rec = ports.loadRecord()
    if (!rec) return
    await withLoading(async () => {
      fillFromEntry({ project: rec.project ?? {}, anchor: rec.anchor as ProjectEntry['anchor'] }, false)
      await initDefaultAudioRoot()
      f.audioRoot = await resolveAudioRoot(rec.audio?.savePath)
      f.projects = Array.isArray(rec.projects) ? rec.projects : []
      f.intervalMode = rec.settings?.intervalAdjustMode === 'manual' ? 'manual' : 'auto'
      f.manualInterval = typeof rec.settings?.manualIntervalTime === 'number' ? rec.settings.manualIntervalTime : 6
      relabel()
    })
  }

  function entryOfDrawer(): ProjectEntry {
    return {
      project: {
        name: f.name,
        price: f.price,
        sellingPoint: f.sellingPoint,
        specs: f.specs,
        sell: f.sell,
        referenceSpeech: f.referenceSpeech,
        type: f.type,
        deliveryMethod: f.type === '3' ? '' : f.deliveryMethod,
        referenceKeywords: f.referenceKeywords,
      },
      anchor: {
        name: f.anchorName,
        context: f.context,
        characteristics: f.characteristics,
        sex: f.sex,
        voice: f.sex === 'clone' ? f.cloudVoice : f.voice,
        language: f.language,
        rate: f.rate,
        volume: f.volume,
      },
      audio: { savePath: f.audioRoot },
    }
  }

  const settings = () => ({ intervalAdjustMode: f.intervalMode, manualIntervalTime: f.manualInterval })
  const store = (e: ProjectEntry, projects: ProjectEntry[]) =>
    ports.saveRecord({ project: e.project, anchor: e.anchor, audio: e.audio, projects, settings: settings() })

  async function generateBoth() {
    if (!f.anchorName.trim()) {
      await generateAnchorPersona()
      if (!f.referenceSpeech.trim()) await generateReferenceScript()
    }
  }

  /** drawer → record; true when the project stands in the list as the drawer shows it. */
  async function saveProject(): Promise<boolean> {
    const name = f.name.trim()
    const index = f.projects.findIndex((p) => p.project?.name === f.name)
    try {
      if (name && index < 0) {
        const answer = await ports.confirm(`${t('projects.create')}: "${f.name}"?`, t('common.tip'))
        if (answer === 'confirm') {
          try {
            await generateBoth()
            const e = entryOfDrawer()
            const list = [...f.projects, e]
            if (store(e, list)) {
              f.projects = list
              return true
            }
            return false
          } catch (err) {
            console.warn('drawer: create project:', err)
          }
        }
        // cancelled, or the confirmed creation failed: the drawer is the current project, not a listed one
        const e = entryOfDrawer()
        if (store(e, f.projects)) ports.message('warning', t('halvern.message.savedNotListed'))
        return false
      }
      if (index >= 0) {
        if (!f.anchorName.trim() && ports.loggedInHere()) await generateBoth()
        const e = entryOfDrawer()
        const list = f.projects.slice()
        list[index] = e
        if (!store(e, list)) return false
        f.projects = list
        ports.message('success', t('projects.updateSuccess'))
        return true
      }
      if (!f.anchorName.trim() && ports.loggedInHere()) await generateBoth()
      if (store(entryOfDrawer(), f.projects)) ports.message('success', t('halvern.message.saveConfigSuccess'))
      return false
    } catch (err) {
      console.warn('drawer: save:', err)
      ports.message('error', t('projects.saveFail'))
      return false
    }
  }

  async function applyPickedProject(e: ProjectEntry) {
    ports.resetPlayHistory()
    await withLoading(async () => {
      fillFromEntry(e, true)
      f.audioRoot = await resolveAudioRoot(e.audio?.savePath)
      relabel()
    })
    ports.message('success', t('projects.loaded') + (e.project?.name ?? ''))
  }

  async function startNewProject() {
    ports.resetPlayHistory()
    await withLoading(async () => {
      fillFromEntry({ project: { type: '1' }, anchor: { sex: 'female', language: 'zh-CN' } as ProjectEntry['anchor'] }, true)
      f.voice = DEFAULT_EDGE_VOICE
      f.cloudVoice = DEFAULT_CLONE_VOICE
      f.rate = 0
      f.volume = 0
      if (!defaultRoot.value) await initDefaultAudioRoot()
      f.audioRoot = defaultRoot.value
      relabel()
    })
    ports.message('info', t('projects.message.fillNewProjectInfo'))
  }

  async function deleteProjectFromPicker(e: ProjectEntry) {
    const name = e.project?.name ?? ''
    const answer = await ports.confirm(`${t('projects.deleteConfirm')} "${name}"?`, t('common.tip'))
    if (answer !== 'confirm') return
    const list = f.projects.filter((p) => p !== e)
    if (f.name === name) {
      // the shown project is gone: store the list without it, and the drawer's fields as the current project
      if (store(entryOfDrawer(), list)) {
        f.projects = list
        ports.message('success', t('projects.deleteSuccess'))
      }
      return
    }
    f.projects = list
    if (await saveProject()) ports.message('success', t('projects.deleteSuccess'))
  }

  function refuseGeneration(): boolean {
    if (!ports.hasToken()) {
      ports.openLogin()
      return true
    }
    if (!f.name.trim()) {
      ports.message('warning', t('halvern.message.fillProjectInfoFirst'))
      return true
    }
    return false
  }

  const projectInfo = () => generateProjectInfo(entryOfDrawer().project)

  async function generateAnchorPersona() {
    if (refuseGeneration()) return
    busy.persona = true
    try {
      const role = f.sex === 'male' ? '虚拟男主播' : '虚拟女主播'
      const reply = (await ports.llm.createVirtualAnchor(projectInfo(), '中文', role)).trim()
      if (!['【角色名称】', '【角色目标】', '【性格特征】'].every((h) => reply.includes(h))) {
        ports.message('error', t('halvern.message.anchorGenerateFormatInvalid'))
        return
      }
      const after = (h: string) => reply.slice(reply.indexOf(h) + h.length)
      const upToNext = (s: string) => (s.includes('【') ? s.slice(0, s.indexOf('【')) : s).trim()
      f.anchorName = upToNext(after('【角色名称】'))
      f.context = upToNext(after('【角色目标】'))
      f.characteristics = after('【性格特征】').trim()
    } catch (e) {
      console.warn('drawer: persona:', e)
    } finally {
      busy.persona = false
    }
  }

  async function generateReferenceScript() {
    if (refuseGeneration()) return
    busy.script = true
    relabel()
    try {
      f.referenceSpeech = await ports.llm.getReferenceSpeech(projectInfo(), f.languageLabel)
    } catch (e) {
      console.warn('drawer: script:', e)
      busy.script = false
      return
    }
    busy.script = false
    try {
      const reply = await ports.llm.getKeywordGeneration(projectInfo(), f.language)
      const a = reply.indexOf('{')
      const b = reply.lastIndexOf('}')
      if (a >= 0 && b > a) {
        const v = JSON.parse(reply.slice(a, b + 1))
        if (v && typeof v === 'object' && !Array.isArray(v)) f.referenceKeywords = v
      }
    } catch (e) {
      console.warn('drawer: keywords:', e)
    }
  }

  function loadCustomVoices() {
    const custom = readCustomVoices(ports.storage).filter((v) => !VOICES.some((r) => r.value === v.value))
    cloudVoices.value = [...anchors.getVoiceCloneOptions().filter((v) => v.type !== CUSTOM_VOICE_TYPE), ...custom]
  }

  function saveCustomVoices() {
    writeCustomVoices(cloudVoices.value.filter((v) => v.type === CUSTOM_VOICE_TYPE), ports.storage as Storage)
  }

  function onVoiceUploaded(v: { voiceId: string; customName: string; text: string }) {
    cloudVoices.value = [...cloudVoices.value, { value: v.voiceId, label: v.customName, sex: f.sex, language: f.language, type: CUSTOM_VOICE_TYPE, text: v.text }]
    f.cloudVoice = v.voiceId
    saveCustomVoices()
    ports.emitBus('voiceListChanged')
    ports.message('success', t('voice.uploader.addedToList'))
  }

  async function removeSelectedCustomVoice() {
    const v = selectedCustom.value
    if (!v) return
    const answer = await ports.confirm(`${t('voice.deleteCustomConfirm').replace('{name}', v.label)}`, t('common.warning'), {
      confirmText: t('common.confirm'),
      cancelText: t('common.cancel'),
    })
    if (answer !== 'confirm') return
    try {
      await ports.llm.deleteCustomVoice(v.value)
      cloudVoices.value = cloudVoices.value.filter((x) => x.value !== v.value)
      f.cloudVoice = DEFAULT_CLONE_VOICE
      saveCustomVoices()
      await saveProject()
      ports.emitBus('voiceListChanged')
    } catch (e) {
      console.warn('drawer: delete voice:', e)
      ports.message('error', t('voice.uploader.deleteFail'))
    }
  }

  async function onVoiceListChanged() {
    loadCustomVoices()
    if (!cloudVoices.value.some((v) => v.value === f.cloudVoice)) {
      f.cloudVoice = DEFAULT_CLONE_VOICE
      saveCustomVoices()
      await saveProject()
    }
  }

  async function pickReferenceAudio() {
    let path: string | null
    try {
      path = await ports.openAudioFile({
        title: t('halvern.fileDialog.title'),
        filters: [
          { name: t('halvern.fileDialog.audio'), extensions: ['mp3', 'wav'] },
          { name: t('halvern.fileDialog.all'), extensions: ['*'] },
        ],
      })
    } catch (e) {
      console.warn('drawer: file dialog:', e)
      ports.message('error', t('halvern.message.selectFileFail'))
      return
    }
    if (!path) return
    let seconds: number
    try {
      seconds = await ports.audioDuration(path)
    } catch (e) {
      console.warn('drawer: reference audio duration:', e)
      f.localAudio = path
      ports.message('warning', t('halvern.message.unverifiedAudioDuration'))
      return
    }
    const shown = seconds.toFixed(2)
    if (seconds > REFERENCE_AUDIO_MAX_S) {
      ports.message('warning', `${t('halvern.message.audioTooLong')} (${shown}${t('halvern.unit.seconds')})`)
      return
    }
    f.localAudio = path
    ports.message('success', `${t('halvern.message.audioSelected')}（${shown}${t('halvern.unit.seconds')}）`)
  }

  async function selectAudioRoot() {
    const dir = await ports.selectDirectory()
    if (!dir) return
    const sep = await ports.separator()
    f.audioRoot = dir.endsWith(sep) ? dir : dir + sep
    try {
      ports.storage.setItem(AUDIO_ROOT_KEY, f.audioRoot)
    } catch (e) {
      console.warn('drawer: audio root not stored:', e)
    }
  }

  async function openAudioRoot() {
    try {
      await ports.openDirectory(f.audioRoot)
    } catch {
      ports.message('error', t('halvern.message.openDirFail'))
    }
  }

  /** the demo texts of the current locale for the blank fields; nothing is saved */
  function fillDemoContent() {
    if (!f.name.trim()) {
      f.name = t('halvern.demo.projectName')
      f.price = t('halvern.demo.price')
      f.specs = t('halvern.demo.specs')
      f.sell = t('halvern.demo.sell')
      f.sellingPoint = t('halvern.demo.sellingPoint')
      f.deliveryMethod = t('halvern.demo.deliveryMethod')
      f.type = '1'
    }
    if (!f.anchorName.trim()) {
      f.anchorName = t('halvern.demo.anchorName')
      f.context = t('halvern.demo.anchorContext')
      f.characteristics = t('halvern.demo.anchorTraits')
    }
    if (!f.referenceSpeech.trim()) f.referenceSpeech = t('halvern.demo.script')
  }

  return {
    fields: f,
    busy,
    cloudVoices,
    languageOptions,
    voiceOptions,
    selectedCustom,
    relabel,
    loadProjectConfig,
    saveProject,
    applyPickedProject,
    startNewProject,
    deleteProjectFromPicker,
    generateAnchorPersona,
    generateReferenceScript,
    loadCustomVoices,
    saveCustomVoices,
    onVoiceUploaded,
    removeSelectedCustomVoice,
    onVoiceListChanged,
    ensureCloudVoice,
    pickReferenceAudio,
    selectAudioRoot,
    openAudioRoot,
    initDefaultAudioRoot,
    resolveAudioRoot,
    fillDemoContent,
    entryOfDrawer,
  }
}

export type LiveDrawer = ReturnType<typeof createLiveDrawer>
