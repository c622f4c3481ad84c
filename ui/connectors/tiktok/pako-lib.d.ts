// The parts of pako's low-level inflate (CommonJS modules of the package) that gunzip.ts uses.
declare module 'pako/lib/zlib/inflate.js' {
  export function inflateInit2(strm: unknown, windowBits: number): number
  export function inflateReset(strm: unknown): number
  export function inflate(strm: unknown, flush: number): number
}
declare module 'pako/lib/zlib/zstream.js' {
  const ZStream: new () => unknown
  export default ZStream
}
