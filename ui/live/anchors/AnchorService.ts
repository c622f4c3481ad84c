// The catalogues anchors are configured from: the 26 output languages, the 62 read-aloud voices
// and the cloud speech service's preset voices; and the clone-voice list (presets, then the user's
// cloned voices of local storage "customVoices").
import { t } from '@/base/i18n'

export interface LanguageOption {
  value: string
  label: string
}

export interface VoiceOption {
  value: string
  label: string
  /** "female" | "male" | "clone" */
  sex: string
  language: string
  type: string
  /** reference text (cloud and custom voices) */
  text?: string
}

export const CUSTOM_VOICES_KEY = 'customVoices'
export const CUSTOM_VOICE_TYPE = '自定义音色'

const LANGUAGES: readonly (readonly [string, string])[] = [
  ['zh-CN', '中文'],
  ['en-US', '英语'],
  ['ja-JP', '日语'],
  ['ko-KR', '韩语'],
  ['fr-FR', '法语'],
  ['de-DE', '德语'],
  ['ru-RU', '俄语'],
  ['th-TH', '泰语'],
  ['vi-VN', '越南语'],
  ['id-ID', '印尼语'],
  ['ms-MY', '马来语'],
  ['hi-IN', '印地语'],
  ['nl-NL', '荷兰语'],
  ['fi-FI', '芬兰语'],
  ['es-ES', '西班牙语'],
  ['pt-BR', '葡萄牙语'],
  ['it-IT', '意大利语'],
  ['tr-TR', '土耳其语'],
  ['bn-BD', '孟加拉国'],
  ['af-ZA', '南非荷兰语'],
  ['en-ZA', '南非英语'],
  ['zu-ZA', '祖鲁语'],
  ['ar-SA', '沙特阿拉伯'],
  ['ar-AE', '阿联酋阿拉伯语'],
  ['lo-LA', '老挝语'],
  ['my-MM', '缅甸语'],
]

/** value, label, sex, language, type: in list order */
const VOICES: readonly (readonly [string, string, string, string, string])[] = [
  ['zh-CN-XiaoxiaoNeural', '晓晓-清晰自然', 'female', 'zh-CN', '普通话'],
  ['zh-CN-XiaoyiNeural', '晓伊-柔和音色', 'female', 'zh-CN', '普通话'],
  ['zh-CN-YunjianNeural', '云健-沉稳磁性', 'male', 'zh-CN', '普通话'],
  ['zh-CN-YunxiNeural', '云希-年轻活力', 'male', 'zh-CN', '普通话'],
  ['zh-CN-YunxiaNeural', '云夏-情感丰富', 'male', 'zh-CN', '普通话'],
  ['zh-CN-YunyangNeural', '云扬-专业播音', 'male', 'zh-CN', '普通话'],
  ['zh-CN-shaanxi-XiaoniNeural', '晓妮-陕西方言', 'female', 'zh-CN', '方言'],
  ['zh-CN-liaoning-XiaobeiNeural', '晓北-东北方言', 'female', 'zh-CN', '方言'],
  ['zh-HK-HiuMaanNeural', '晓蓉-粤语', 'female', 'zh-CN', '方言'],
  ['zh-HK-WanLungNeural', '万龙-粤语', 'male', 'zh-CN', '方言'],
  ['en-US-EmmaNeural', 'Emma-自然流畅', 'female', 'en-US', '标准'],
  ['en-US-BrianNeural', 'Brian-清晰有力', 'male', 'en-US', '标准'],
  ['en-GB-SoniaNeural', 'Sonia-英式发音', 'female', 'en-US', '英式'],
  ['en-GB-RyanNeural', 'Ryan-英式发音', 'male', 'en-US', '英式'],
  ['ja-JP-NanamiNeural', '七海-温柔自然', 'female', 'ja-JP', '标准'],
  ['ja-JP-KeitaNeural', '圭太-清晰有力', 'male', 'ja-JP', '标准'],
  ['ko-KR-SunHiNeural', '善熙-温柔自然', 'female', 'ko-KR', '标准'],
  ['ko-KR-InJoonNeural', '仁俊-清晰有力', 'male', 'ko-KR', '标准'],
  ['fr-FR-DeniseNeural', 'Denise-优雅自然', 'female', 'fr-FR', '标准'],
  ['fr-FR-HenriNeural', 'Henri-清晰有力', 'male', 'fr-FR', '标准'],
  ['de-DE-KatjaNeural', 'Katja-自然流畅', 'female', 'de-DE', '标准'],
  ['de-DE-ConradNeural', 'Conrad-清晰有力', 'male', 'de-DE', '标准'],
  ['es-ES-ElviraNeural', 'Elvira-自然流畅', 'female', 'es-ES', '标准'],
  ['es-ES-AlvaroNeural', 'Alvaro-清晰有力', 'male', 'es-ES', '标准'],
  ['ru-RU-SvetlanaNeural', 'Svetlana-自然流畅', 'female', 'ru-RU', '标准'],
  ['ru-RU-DmitryNeural', 'Dmitry-清晰有力', 'male', 'ru-RU', '标准'],
  ['ar-SA-ZariyahNeural', 'Zariyah-自然流畅', 'female', 'ar-SA', '标准'],
  ['ar-SA-HamedNeural', 'Hamed-清晰有力', 'male', 'ar-SA', '标准'],
  ['pt-BR-FranciscaNeural', 'Francisca-自然流畅', 'female', 'pt-BR', '标准'],
  ['pt-BR-AntonioNeural', 'Antonio-清晰有力', 'male', 'pt-BR', '标准'],
  ['it-IT-ElsaNeural', 'Elsa-自然流畅', 'female', 'it-IT', '标准'],
  ['it-IT-DiegoNeural', 'Diego-清晰有力', 'male', 'it-IT', '标准'],
  ['hi-IN-SwaraNeural', 'Swara-自然流畅', 'female', 'hi-IN', '标准'],
  ['hi-IN-MadhurNeural', 'Madhur-清晰有力', 'male', 'hi-IN', '标准'],
  ['tr-TR-AhmetNeural', 'Ahmet-自然流畅', 'male', 'tr-TR', '标准'],
  ['tr-TR-EmelNeural', 'Emel-自然流畅', 'female', 'tr-TR', '标准'],
  ['vi-VN-HoaiMyNeural', 'HoaiMy-自然流畅', 'female', 'vi-VN', '标准'],
  ['vi-VN-NamMinhNeural', 'NamMinh-清晰有力', 'male', 'vi-VN', '标准'],
  ['th-TH-PremwadeeNeural', 'Premwadee-自然流畅', 'female', 'th-TH', '标准'],
  ['th-TH-NiwatNeural', 'Niwat-清晰有力', 'male', 'th-TH', '标准'],
  ['bn-BD-NabanitaNeural', 'Nabanita-友好积极', 'female', 'bn-BD', '标准'],
  ['bn-BD-PradeepNeural', 'Pradeep-清晰有力', 'male', 'bn-BD', '标准'],
  ['id-ID-GadisNeural', 'Gadis-自然流畅', 'female', 'id-ID', '标准'],
  ['id-ID-ArdiNeural', 'Ardi-友好积极', 'male', 'id-ID', '标准'],
  ['nl-NL-ColetteNeural', 'Colette-友好积极', 'female', 'nl-NL', '标准'],
  ['nl-NL-MaartenNeural', 'Maarten-友好积极', 'male', 'nl-NL', '标准'],
  ['fi-FI-HarriNeural', 'Harri-友好积极', 'male', 'fi-FI', '标准'],
  ['fi-FI-NooraNeural', 'Noora-友好积极', 'female', 'fi-FI', '标准'],
  ['ar-AE-FatimaNeural', 'Fatima-友好积极', 'female', 'ar-AE', '标准'],
  ['ar-AE-HamdanNeural', 'Hamdan-友好积极', 'male', 'ar-AE', '标准'],
  ['af-ZA-AdriNeural', 'Adri-友好积极', 'female', 'af-ZA', '标准'],
  ['af-ZA-WillemNeural', 'Willem-友好积极', 'male', 'af-ZA', '标准'],
  ['en-ZA-LeahNeural', 'Leah-友好积极', 'female', 'en-ZA', '标准'],
  ['en-ZA-LukeNeural', 'Luke-友好积极', 'male', 'en-ZA', '标准'],
  ['zu-ZA-ThandoNeural', 'Thando-友好积极', 'female', 'zu-ZA', '标准'],
  ['zu-ZA-ThembaNeural', 'Themba-友好积极', 'male', 'zu-ZA', '标准'],
  ['lo-LA-ChanthavongNeural', 'Chanthavong-友好积极', 'male', 'lo-LA', '标准'],
  ['lo-LA-KeomanyNeural', 'Keomany-友好积极', 'female', 'lo-LA', '标准'],
  ['my-MM-NilarNeural', 'Nilar-友好积极', 'female', 'my-MM', '标准'],
  ['my-MM-ThihaNeural', 'Thiha-友好积极', 'male', 'my-MM', '标准'],
  ['ms-MY-OsmanNeural', 'Osman-友好积极', 'male', 'ms-MY', '标准'],
  ['ms-MY-YasminNeural', 'Yasmin-友好积极', 'female', 'ms-MY', '标准'],
]

const CLONE_PRESETS: readonly (readonly [string, string, string])[] = [
  ['FunAudioLLM/CosyVoice2-0.5B:alex', '沉稳男声', 'male'],
  ['FunAudioLLM/CosyVoice2-0.5B:claire', '温柔女声', 'female'],
]

/** The four presets the lists name for their labels. */
export const CLONE_PRESET_LABELS: readonly (readonly [string, string, string])[] = [
  ['FunAudioLLM/CosyVoice2-0.5B:alex', '沉稳男声', 'male'],
  ['FunAudioLLM/CosyVoice2-0.5B:benjamin', '低沉男声', 'male'],
  ['FunAudioLLM/CosyVoice2-0.5B:claire', '温柔女声', 'female'],
  ['FunAudioLLM/CosyVoice2-0.5B:anna', '沉稳女声', 'female'],
]

export class AnchorService {
  getLanguageOptions(): LanguageOption[] {
    return LANGUAGES.map(([value, label]) => ({ value, label }))
  }

  getVoiceOptions(): VoiceOption[] {
    return VOICES.map(([value, label, sex, language, type]) => ({ value, label, sex, language, type }))
  }

  getVoiceCloneOptions(): VoiceOption[] {
    return CLONE_PRESETS.map(([value, label, sex]) => ({ value, label, sex, language: 'zh-CN', type: '普通话', text: '' }))
  }
}

/** The user's cloned voices of local storage (an empty list when absent or unreadable). */
export function readCustomVoices(storage: Pick<Storage, 'getItem'> = localStorage): VoiceOption[] {
  try {
    const raw = storage.getItem(CUSTOM_VOICES_KEY)
    const list = raw ? JSON.parse(raw) : []
    return Array.isArray(list) ? list.filter((v) => v && typeof v === 'object' && typeof v.value === 'string') : []
  } catch {
    return []
  }
}

/** Replaces the stored list of cloned voices whole. */
export function writeCustomVoices(list: VoiceOption[], storage: Pick<Storage, 'setItem'> = localStorage): void {
  storage.setItem(CUSTOM_VOICES_KEY, JSON.stringify(list))
}

/** The clone-voice list: the presets, then every stored custom voice in its order. */
export function cloneVoiceList(storage: Pick<Storage, 'getItem'> = localStorage): VoiceOption[] {
  const list = new AnchorService().getVoiceCloneOptions().filter((v) => v.type !== CUSTOM_VOICE_TYPE)
  return [...list, ...readCustomVoices(storage)]
}

/**
 * The name a voice is shown by: a read-aloud voice or cloud preset in the page's language (its
 * catalogue label stays the stored and sent one), any other voice by its own label.
 */
export function shownVoiceLabel(value: string, label: string): string {
  if (VOICES.some(([v]) => v === value)) return t('voice.name.' + value)
  const preset = CLONE_PRESET_LABELS.find(([v]) => v === value)
  return preset ? t('voice.preset.' + value.substring(value.lastIndexOf(':') + 1)) : label
}

/** The shown label of a voice for the lists: a clone from the presets and the custom voices, else a read-aloud voice, else the value. */
export function voiceLabel(sex: string, value: string, custom: VoiceOption[]): string {
  if (sex === 'clone') {
    if (CLONE_PRESET_LABELS.some(([v]) => v === value)) return shownVoiceLabel(value, value)
    const c = custom.find((v) => v.value === value)
    return c ? c.label : value
  }
  return shownVoiceLabel(value, value)
}

export default AnchorService
