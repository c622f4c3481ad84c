import { beforeEach, describe, expect, it } from 'vitest'
import { LiveLLMService, parseAnchorPersona } from './LiveLLMService'
import {
  ANCHORMAN_SYSTEM_PROMPT_ENUM,
  BARRAGE_INTERACTION_PROMPT_ENUM,
  KEYWORD_GENERATION_PROMPT_ENUM,
  LIVE_CONTENT_PROMPT_ENUM_MIN,
  REFERENCE_SPEECH_PROMPT_ENUM,
  fillTemplate,
} from './PromptEnum'
import { chatReply, installRig, jsonReply, type Rig } from './testing/fakeServices'

let rig: Rig
let service: LiveLLMService
beforeEach(() => {
  rig = installRig({})
  service = new LiveLLMService()
})

const project = '项目名称：Super Mop\n成交方式：点击下方小黄车'

describe('templates', () => {
  it.each([
    ['BARRAGE_INTERACTION_PROMPT_ENUM', BARRAGE_INTERACTION_PROMPT_ENUM, ['#{role_name}', '#{role_context}', '#{role_characteristics}', '#{项目信息}', '#{中文}', '#{history_barrage}']],
    ['LIVE_CONTENT_PROMPT_ENUM_MIN', LIVE_CONTENT_PROMPT_ENUM_MIN, ['#{提供原句}', '#{分类名称}', '#{项目信息}', '#{中文}']],
    ['REFERENCE_SPEECH_PROMPT_ENUM', REFERENCE_SPEECH_PROMPT_ENUM, ['#{项目信息}', '#{中文}']],
    ['KEYWORD_GENERATION_PROMPT_ENUM', KEYWORD_GENERATION_PROMPT_ENUM, ['#{项目信息}', '#{中文}']],
    ['ANCHORMAN_SYSTEM_PROMPT_ENUM', ANCHORMAN_SYSTEM_PROMPT_ENUM, ['#{项目信息}', '{中文}', '{虚拟女主播}']],
  ])('%s holds exactly its placeholders', (_, template, names) => {
    const found = template.match(/#?\{[^{}\s]+\}/g)?.filter((p) => !p.startsWith('{{')) ?? []
    // "[{{分类名称}} ]" of the reference template is an instruction to the model, not a placeholder.
    expect(new Set(found.filter((p) => p !== '{分类名称}'))).toEqual(new Set(names))
    const counts = names.map((n) => template.split(n).length - 1)
    const expected = names.map((n) => (template === LIVE_CONTENT_PROMPT_ENUM_MIN && n === '#{中文}' ? 3 : 1))
    expect(counts).toEqual(expected)
  })

  it.each([
    { name: 'dollar and ampersand', value: 'a$&b' },
    { name: 'dollar and apostrophe', value: "x$'y$`z$1" },
    { name: 'another placeholder', value: '#{中文}' },
    { name: 'double braces', value: '{{other}}' },
  ])('fills a value with $name literally', ({ value }) => {
    const out = fillTemplate('A #{项目信息} B #{中文} C', { '#{项目信息}': value, '#{中文}': 'EN' })
    expect(out).toBe(`A ${value} B EN C`)
  })
})

describe('the messages each prompt sends', () => {
  it('barrage reply: filled system prompt without white space, user text as typed', async () => {
    rig.relay.queue(chatReply('谢谢关注'))
    const user = '{\n[type]: chat, [Name]: Ann Lee, [Message]: how  much?\n}'
    const answer = await service.getBarrageInteractionPrompt(
      'barrage', 'Lily Chen', '卖 出 好 货', '热情 开朗', project, 'English', user, '第一句\n第二句',
    )
    expect(answer).toBe('谢谢关注')
    const [system, userMsg] = rig.relay.messages(0)
    expect(system.role).toBe('system')
    expect(userMsg).toEqual({ role: 'user', content: user })
    expect(system.content).not.toMatch(/\s/)
    expect(system.content.startsWith('###【角色名称】LilyChen###【角色目标】卖出好货###【性格特征】热情开朗###工作流程')).toBe(true)
    expect(system.content).toContain('-主播历史播放内容：第一句第二句')
    expect(system.content).toContain('###输出语种：English###本次项目信息：项目名称：SuperMop成交方式：点击下方小黄车')
    expect(system.content).toContain('-[type]:chat代表弹幕聊天,[type]:gift代表收到礼物,')
    expect(system.content).not.toContain('#{')
  })

  it('barrage reply refuses another kind', async () => {
    await expect(service.getBarrageInteractionPrompt('gift', 'a', 'b', 'c', 'd', 'e', 'f', 'g')).rejects.toThrow()
    expect(rig.relay.requests).toHaveLength(0)
  })

  it('fission: the filled template as system prompt with white space kept, an empty user text', async () => {
    rig.relay.queue(chatReply('one\ntwo'))
    expect(await service.fissionLiveContextString('原句 **锁定** 内容', '产品卖点', project, '日语')).toBe('one\ntwo')
    const [system, user] = rig.relay.messages(0)
    expect(user).toEqual({ role: 'user', content: '' })
    expect(system.role).toBe('system')
    expect(system.content).toBe(
      LIVE_CONTENT_PROMPT_ENUM_MIN.replaceAll('#{提供原句}', '原句 **锁定** 内容')
        .replaceAll('#{分类名称}', '产品卖点')
        .replaceAll('#{项目信息}', project)
        .replaceAll('#{中文}', '日语'),
    )
    expect(system.content).toContain('项目信息：项目名称：Super Mop\n')
    expect(system.content).toContain('5) 语言锁定：目标语种为日语；')
    expect(system.content).toContain('输出语种：仅用日语，若与目标语种不一致则视为不合格并需重写')
  })

  it('fission passes the client error through', async () => {
    rig.relay.queue(jsonReply(500, 'down'), jsonReply(500, 'down'))
    await expect(service.fissionLiveContextString('a', 'b', 'c', 'd')).rejects.toThrow('HTTP 500: down')
  })

  it.each([
    {
      op: 'getReferenceSpeech',
      run: (s: LiveLLMService) => s.getReferenceSpeech(project, '中文'),
      expects: ['1.输出时，需要在每句话前面添加[{{分类名称}}]。', '##本次项目信息如下：项目名称：SuperMop', '##输出语种：中文'],
    },
    {
      op: 'getKeywordGeneration',
      run: (s: LiveLLMService) => s.getKeywordGeneration(project, 'zh-CN'),
      expects: ['##项目信息:项目名称：SuperMop成交方式：点击下方小黄车##项目语种：zh-CN', '"competitor_comparison":["关键词1","关键词2","..."]'],
    },
    {
      op: 'createVirtualAnchor',
      run: (s: LiveLLMService) => s.createVirtualAnchor(project, '中文', '虚拟男主播'),
      expects: ['##主播性别：虚拟男主播##主播语种：中文', '##项目信息项目名称：SuperMop', '【角色名称】[输出名字体现主播个性和特点]'],
    },
  ])('$op: one user message, white space removed', async ({ run, expects }) => {
    rig.relay.queue(chatReply('answer'))
    expect(await run(service)).toBe('answer')
    const msgs = rig.relay.messages(0)
    expect(msgs).toHaveLength(1)
    expect(msgs[0].role).toBe('user')
    expect(msgs[0].content).not.toMatch(/\s/)
    expect(msgs[0].content).not.toContain('#{')
    for (const e of expects) expect(msgs[0].content).toContain(e)
  })

  it('keyword template ends after the last list, without the closing brace', () => {
    expect(KEYWORD_GENERATION_PROMPT_ENUM.trimEnd().endsWith('"competitor_comparison": ["关键词1", "关键词2", "..."]')).toBe(true)
  })

  it('a placeholder typed inside a value is sent as typed', async () => {
    rig.relay.queue(chatReply('x'))
    await service.getReferenceSpeech('价格$&说明#{中文}', '英语')
    const content = rig.relay.messages(0)[0].content
    expect(content).toContain('##本次项目信息如下：价格$&说明#{中文}##输出语种：英语')
  })

  it('chat failures become the fixed text', async () => {
    rig.relay.queue(jsonReply(500, 'down'), jsonReply(500, 'down'))
    await expect(service.getReferenceSpeech('p', 'l')).rejects.toThrow(/^Failed to get chat response$/)
    rig.relay.queue({ reject: 'x' }, { reject: 'y' })
    await expect(service.getChatWithPromptResponse('u', 's')).rejects.toThrow(/^Failed to get chat response$/)
  })

  it('removeSpaces runs words together', () => {
    expect(service.removeSpaces(' a b\tc\nd\r\n e\u3000f ')).toBe('abcdef')
  })
})

describe('speech and voices', () => {
  it('synthesis failure becomes the fixed text', async () => {
    rig.relay.queue(jsonReply(500, 'x'))
    await expect(service.textToSpeech('hi', '/res/a.mp3', 'v', { gain: 2 })).rejects.toThrow(/^Failed to convert text to speech$/)
    expect(JSON.parse(rig.relay.requests[0].body).gain).toBe(2)
  })

  it.each([
    { status: 404, body: '{"message":"Voice does not exist"}', error: '音色不存在，请检查音色 URI 是否正确' },
    { status: 400, body: 'Voice does not exist', error: '音色不存在，请检查音色 URI 是否正确' },
    { status: 401, body: 'unauthorized', error: 'API 密钥无效或已过期' },
    { status: 403, body: 'forbidden', error: '没有删除该音色的权限' },
    { status: 404, body: 'gone', error: '音色不存在或已被删除' },
    { status: 500, body: 'boom', error: '删除音色失败: HTTP 500: boom' },
    // Only the status of the client's own "HTTP {}: {}" text counts, not a number in another failure.
    { status: 0, body: 'proxy said HTTP 401', error: '删除音色失败: proxy said HTTP 401' },
  ])('deletion refused with $status reports "$error"', async ({ status, body, error }) => {
    rig.relay.queue(status ? jsonReply(status, body) : { reject: body })
    await expect(service.deleteCustomVoice('speech:v:1')).rejects.toThrow(new RegExp(`^${error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`))
  })

  it('deletion that gets an empty answer', async () => {
    rig.relay.queue(jsonReply(200, 'null'))
    await expect(service.deleteCustomVoice('speech:v:1')).rejects.toThrow(/^删除音色失败: 删除音色失败$/)
  })
})

describe('persona answers', () => {
  it.each([
    {
      name: 'on separate lines',
      text: '【角色名称】 林晓 \n【角色目标】我做了十年美妆。\n【性格特征】\n热情：爱说“宝子们”\n细致：讲究细节',
      persona: { name: '林晓', goal: '我做了十年美妆。', traits: '热情：爱说“宝子们”\n细致：讲究细节' },
    },
    {
      name: 'on one line',
      text: '【角色名称】Amy【角色目标】十年主播【性格特征】开朗：口头禅"OK"',
      persona: { name: 'Amy', goal: '十年主播', traits: '开朗：口头禅"OK"' },
    },
  ])('are parsed $name', ({ text, persona }) => {
    expect(parseAnchorPersona(text)).toEqual(persona)
  })

  it('without a heading give nothing', () => {
    expect(parseAnchorPersona('【角色名称】A【性格特征】B')).toBeNull()
  })
})
