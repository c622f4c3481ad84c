// A gunzip that keeps one pako inflate stream and one output buffer for all the frames of a
// connection. pako's one-shot `ungzip` builds a new stream and zero-fills a 64 kB output chunk
// for every call, which costs more than decoding a small push frame itself.
import * as zinflate from 'pako/lib/zlib/inflate.js'
import ZStream from 'pako/lib/zlib/zstream.js'

/** pako's inflate state "waiting for the header" */
const MODE_HEAD = 16180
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
    const st = this.strm.state
    this.keepTables = !!st && st.mode === MODE_HEAD && st.lendyn instanceof Int32Array && st.distdyn instanceof Int32Array
  }

  /** pako's state layout is as expected: reset without reallocating the code tables */
  private readonly keepTables: boolean

  /**
   * pako's `inflateReset` allocates fresh code tables (6 kB, zero-filled) on every reset; zlib
   * itself reuses them, since each block rebuilds what it uses. This does the same reset, keeping
   * them; when pako's state does not look as expected, its own reset runs.
   */
  private reset(): void {
    const strm = this.strm
    const st = strm.state
    if (!this.keepTables) {
      zinflate.inflateReset(strm)
      return
    }
    st.wsize = 0
    st.whave = 0
    st.wnext = 0
    strm.total_in = strm.total_out = st.total = 0
    strm.msg = ''
    if (st.wrap) strm.adler = st.wrap & 1
    st.mode = MODE_HEAD
    st.last = 0
    st.havedict = 0
    st.flags = -1
    st.dmax = 32768
    st.head = null
    st.hold = 0
    st.bits = 0
    st.lencode = st.lendyn
    st.distcode = st.distdyn
    st.sane = 1
    st.back = -1
  }

  /** The whole gzip member's content; throws on malformed or truncated input. */
  gunzip(input: Uint8Array): Uint8Array {
    for (;;) {
      const strm = this.strm
      this.reset()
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
