// A gunzip that keeps one pako inflate stream and one output buffer for all the frames of a
// connection. pako's one-shot `ungzip` builds a new stream and zero-fills a 64 kB output chunk
// for every call, which costs more than decoding a small push frame itself.
import * as zinflate from 'pako/lib/zlib/inflate.js'
import ZStream from 'pako/lib/zlib/zstream.js'

const Z_FINISH = 4
const Z_STREAM_END = 1
const Z_BUF_ERROR = -5
/** gzip wrapper only, 32 kB window */
const GZIP_WINDOW_BITS = 16 + 15

export class Gunzip {
  private readonly strm: any = new (ZStream as any)()
  private out: Uint8Array

  /** `maxOutput`: a larger result throws rather than growing the buffer any further. */
  constructor(private readonly maxOutput = 16 << 20) {
    if (zinflate.inflateInit2(this.strm, GZIP_WINDOW_BITS) !== 0) throw new Error('inflate init failed')
    this.out = new Uint8Array(8192)
  }

  /** The whole gzip member's content; throws on malformed or truncated input. */
  gunzip(input: Uint8Array): Uint8Array {
    for (;;) {
      const strm = this.strm
      zinflate.inflateReset(strm)
      strm.input = input
      strm.next_in = 0
      strm.avail_in = input.length
      strm.output = this.out
      strm.next_out = 0
      strm.avail_out = this.out.length
      const status = zinflate.inflate(strm, Z_FINISH)
      if (status === Z_STREAM_END) return this.out.slice(0, strm.next_out)
      const outputFull = strm.avail_out === 0 && (status === Z_BUF_ERROR || status === 0)
      if (!outputFull) throw new Error(strm.msg || `inflate failed (${status})`)
      if (this.out.length >= this.maxOutput) throw new Error('inflated data too large')
      this.out = new Uint8Array(Math.min(this.out.length * 4, this.maxOutput))
    }
  }
}
