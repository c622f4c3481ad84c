import { describe, expect, it } from 'vitest'
import { errorText, toError } from './errors'

describe('error text', () => {
  it.each<[string, unknown, string, string]>([
    ['a core rejection (text)', 'No such file or directory (os error 2)', '', 'No such file or directory (os error 2)'],
    ['an Error', new Error('boom'), '', 'boom'],
    ['an Error without message', new Error(''), 'x', ''],
    ['a plain object with a message', { message: 'refused', code: 7 }, '', 'refused'],
    ['an object whose message is no text', { message: 42 }, 'fallback', 'fallback'],
    ['nothing', undefined, 'fallback', 'fallback'],
    ['null', null, '', ''],
    ['a number', 5, '', ''],
  ])('%s', (_what, e, fallback, text) => expect(errorText(e, fallback)).toBe(text))

  it('keeps an Error as it is and wraps anything else around its text', () => {
    const err = new TypeError('bad')
    expect(toError(err)).toBe(err)
    expect(toError('error sending request')).toEqual(new Error('error sending request'))
    expect(toError({ message: 'm' })).toEqual(new Error('m'))
    expect(toError(12)).toEqual(new Error('12'))
  })
})
