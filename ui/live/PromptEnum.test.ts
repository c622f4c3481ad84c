import { describe, expect, it } from 'vitest'
import {
  ANCHORMAN_SYSTEM_PROMPT_ENUM,
  BARRAGE_INTERACTION_PROMPT_ENUM,
  KEYWORD_GENERATION_PROMPT_ENUM,
  LIVE_CONTENT_PROMPT_ENUM_MIN,
  REFERENCE_SPEECH_PROMPT_ENUM,
} from './PromptEnum'

// The template's lines with their indentation removed.
const linesOf = (template: string) => template.split('\n').map((l) => l.replace(/^[ \t]+/, ''))

/**
 * Every entry must be a whole line of the template, in this order; "a\nb" means two consecutive
 * lines, and an entry ending in "…" only fixes the start of its line.
 */
function expectLinesInOrder(template: string, entries: string[]) {
  const lines = linesOf(template)
  let from = 0
  for (const entry of entries) {
    const wanted = entry.split('\n')
    const matches = (line: string, w: string) => (w.endsWith('…') ? line.startsWith(w.slice(0, -1)) : line === w)
    let at = -1
    for (let i = from; i + wanted.length <= lines.length && at < 0; i++) {
      if (wanted.every((w, k) => matches(lines[i + k], w))) at = i
    }
    expect(at, `line not found (in order): ${entry}`).toBeGreaterThanOrEqual(0)
    from = at + wanted.length
  }
}

const keywordKinds = [
  ['purchase_intent', '### 1. 购买意向关键词 (purchase_intent)'],
  ['product_inquiry', '### 2. 产品咨询关键词 (product_inquiry)'],
  ['promotion_sensitive', '### 3. 促销优惠关键词 (promotion_sensitive)'],
  ['effect_focused', '### 4. 效果关注关键词 (effect_focused)'],
  ['brand_focused', '### 5. 品牌关注关键词 (brand_focused)'],
  ['competitor_comparison', '### 6. 竞品对比关键词 (competitor_comparison)'],
]

const traitLine = (n: number) => `[特征${n}名称]：[描述性格、表达特点、口头禅等，可使用本地语言的口头禅，严禁描述肢体动作]`

describe('template texts', () => {
  it.each([
    {
      name: 'BARRAGE_INTERACTION_PROMPT_ENUM',
      template: BARRAGE_INTERACTION_PROMPT_ENUM,
      lines: [
        '### 【角色名称】\n#{role_name}',
        '### 【角色目标】\n#{role_context}',
        '### 【性格特征】\n#{role_characteristics}',
        '### 工作流程',
        '1. **接收并筛选公屏弹幕信息**：',
        '- [type]: chat 代表弹幕聊天,[type]: gift 代表收到礼物, [type]: like 代表收到喜欢,[type]: follow 代表收到关注,[type]: comein 代表用户进入直播放间。',
        '2. **处理公屏弹幕信息**：',
        '- 若收到多条文本，则根据语义判断最具有实现角色目标可能的前2条进行回复。',
        '3. **生成直播间口播内容**：',
        '- 主播历史播放内容：#{history_barrage}',
        '### 创作原则',
        '1. …', '2. …', '3. …', '4. …', '5. …', '7. …',
        '### 输出要求',
        '- **2.清晰简洁**：句子应易懂明确，仅输出话术内容本身，无需其他排序、解释或说明文字。',
        '- **5.输出格式**：只输出一句话话术主体，不要输出其他内容。',
        '### 角色自检机制',
        '### 输出语种：#{中文}',
        '### 本次项目信息：\n#{项目信息}',
      ],
    },
    {
      name: 'LIVE_CONTENT_PROMPT_ENUM_MIN',
      template: LIVE_CONTENT_PROMPT_ENUM_MIN,
      lines: [
        '你是直播话术裂变专家。严格按下列规则，将输入原句裂变为同一分类的10-15段新话术：',
        '规则：',
        '1) 双*号内文本为锁定内容，保持原文（输出时去掉*）。',
        '2) 学习原句语义与风格后重写，避免同句式重复。',
        '3) 仅使用该分类允许的变量组合，每段组合都不同。',
        '4) 仅输出目标语种内容，不含说明、序号、表情或特殊符号。',
        '5) 语言锁定：目标语种为#{中文}；…',
        '项目信息：#{项目信息}',
        '输入：分类=#{分类名称}；原句=#{提供原句}',
        '内容要求：**高度拟人化口语标准',
        '生成流程：',
        '- 生成10-15段；总长度与原句接近，且每段≥50字或词。',
        '输出要求：',
        '- 全部同一分类；以换行分隔；仅话术正文；仅用#{中文}，不得夹杂其他语言。',
        '## 输出内容安全规则：',
        '1. 【普世价值观与零容忍红线】…',
        '2. 【平台生态与导流规范】…',
        '3. 【商业诚信与合规】…',
        '变量参数：',
        '- 强度：0.3-0.9；方向：专业感｜亲和力｜紧迫感｜信赖感｜激情引导｜幽默感｜惊喜感',
        '仅输出话术内容本身。',
        '输出语种：仅用#{中文}，若与目标语种不一致则视为不合格并需重写',
      ],
    },
    {
      name: 'REFERENCE_SPEECH_PROMPT_ENUM',
      template: REFERENCE_SPEECH_PROMPT_ENUM,
      lines: [
        '## 角色设定',
        '## 角色目标',
        '## 创作原则',
        '**节奏设计**：',
        '1. 采用「导入-展开-高潮-循环」结构',
        '2. 每3条话术形成完整营销逻辑：痛点刺激→解决方案→促销逼单',
        '## 话术要素：',
        '5. 输出的内容需要涵盖以下分类：开场白、产品卖点、价格与促销、使用场景延伸与价值塑造、客户见证或案例分享、交付方式、品牌实力。但是各分类话术条数的占比可按需要动态调整，无需平均分配。',
        '## 禁用要素：',
        '## 输出格式',
        '1. 输出时，需要在每句话前面添加[{{分类名称}} ]。具体分类如下：开场白、产品卖点、价格与促销、使用场景延伸与价值塑造、客户见证或案例分享、交付方式、品牌实力。',
        '2. 严格输出15段口播话术，每段文本限制在100-150个字节。',
        '3. 每段话术以换行为分隔，不需要用数字或其他方式来表达序列。',
        '4. 每次输出，都必须是独立且个性鲜明的全新话术内容。',
        '5. 所有返回给我的内容，每句话仅输出话术内容本身，无需其解释或说明文字。',
        '6. 输出的话术条数在各分类占比如下：',
        '开场白：5%\n产品卖点：30%\n价格与促销：20%\n使用场景延伸与价值塑造：25%\n客户见证或案例分享：10%\n交付方式：5%\n品牌实力：5%',
        '## 请注意：',
        '## 本次项目信息如下：\n#{项目信息}',
        '## 输出语种：#{中文}',
        '输出时，不要有其他语言，每句话仅输出话术内容本身，无需其他排序、解释或说明文字。',
      ],
    },
    {
      name: 'KEYWORD_GENERATION_PROMPT_ENUM',
      template: KEYWORD_GENERATION_PROMPT_ENUM,
      lines: [
        '## 项目信息:#{项目信息}',
        '## 项目语种：#{中文}',
        '## 角色目标',
        '** 核心要求：**',
        '## 生成要求',
        '请根据**项目语种**和**直播目标**，生成以下6类关键词，每类8-12个：',
        ...keywordKinds.map(([, heading]) => heading),
        '## 关键词生成原则',
        '4. **长度适中**：关键词长度控制在2-6个字/词，避免单字或过长句子',
        '## 输出格式',
        '请严格按照以下JSON格式输出：',
      ],
    },
    {
      name: 'ANCHORMAN_SYSTEM_PROMPT_ENUM',
      template: ANCHORMAN_SYSTEM_PROMPT_ENUM,
      lines: [
        '「…',
        '## 主播性别：{虚拟女主播}',
        '## 主播语种：{中文}',
        '## 主播的最终直播目标：',
        '## 项目信息\n#{项目信息}',
        '## 人设要求',
        '## 输出要求',
        '3. 主播性格特征需满足符合直播间带货主播的常见性格特点、语速氛围营造、有口头禅、有细节描述等特点，需要符合角色背景等设定，最后列出3个性格特征即可。',
        '4.输出时，角色背景、角色目标和性格特征里不能出现角色名称，统一用第一人称替代角色名称。',
        '## 输出模板：',
        '请严格按照以下格式输出：',
        '【角色名称】[输出名字体现主播个性和特点]',
        '【角色目标】[描述与专业领域相关的职业背景和经历，体现其在该领域的丰富经验]',
        `【性格特征】\n${traitLine(1)}\n${traitLine(2)}\n${traitLine(3)}`,
      ],
    },
  ])('$name holds its fixed lines in order', ({ template, lines }) => {
    expectLinesInOrder(template, lines)
  })

  it('the fission template starts with its first line (its white space is sent as written)', () => {
    expect(LIVE_CONTENT_PROMPT_ENUM_MIN.startsWith('你是直播话术裂变专家。')).toBe(true)
  })

  it('the fission template lists the variable groups as written', () => {
    const groups = [
      '开场白：悬念导入｜痛点提问｜场景描述｜数据冲击｜真实故事',
      '产品卖点：功能拆解｜对比凸显｜场景联想｜技术解析｜优势总结',
      '价格与促销：限时强调｜算账对比｜赠品组合｜阶梯提示',
      '使用场景延伸与价值塑造：场景描述｜价值评价｜使用示例｜潜在用途',
      '客户见证或案例分享：客户反馈｜成功案例｜名人推荐｜行业认可',
      '交付方式：配送时间｜步骤解析｜操作简便｜售后保障',
      '互动环节：提问引导｜即时调查｜留言互动｜分享体验',
      '引导语：注意现在的机会｜大家有没有想过｜想知道什么吗｜让我们来看一看｜你绝对不想错过',
      '过渡表达：此外｜而且｜另外｜同时需要注意的是｜更重要的是',
    ]
    const section = LIVE_CONTENT_PROMPT_ENUM_MIN.substring(LIVE_CONTENT_PROMPT_ENUM_MIN.indexOf('变量参数：'))
    expectLinesInOrder(section, groups.map((g) => `- ${g}`))
  })

  it('the keyword template numbers length as the first basic principle, after three core ones', () => {
    const lines = linesOf(KEYWORD_GENERATION_PROMPT_ENUM)
    const section = lines.slice(lines.indexOf('## 关键词生成原则'), lines.indexOf('## 输出格式'))
    const numbered = section.filter((l) => /^\d\./.test(l))
    expect(numbered.map((l) => l[0])).toEqual(['1', '2', '3', '4', '5', '6', '7', '8'])
    expect(numbered[3]).toBe('4. **长度适中**：关键词长度控制在2-6个字/词，避免单字或过长句子')
  })

  it('the keyword skeleton is the six lists in order, without the closing brace', () => {
    const skeleton = KEYWORD_GENERATION_PROMPT_ENUM.substring(
      KEYWORD_GENERATION_PROMPT_ENUM.indexOf('请严格按照以下JSON格式输出：') + '请严格按照以下JSON格式输出：'.length,
    ).trim()
    expect(skeleton.endsWith(']')).toBe(true)
    const parsed = JSON.parse(`${skeleton}}`)
    expect(Object.keys(parsed)).toEqual(keywordKinds.map(([key]) => key))
    for (const list of Object.values(parsed)) expect(list).toEqual(['关键词1', '关键词2', '...'])
  })
})
