/*
 * Stand-in for the live site's request-signing script.
 *
 * The live site's own script cannot be shipped with this program. This file offers the one
 * function the Douyin connector calls, window.byted_acrawler.frontierSign({"X-MS-STUB": md5hex}),
 * which returns {"X-Bogus": signature}. Its signature is a local digest of the stub and is NOT
 * accepted by the live site: push connections signed with it are refused. To connect to real
 * rooms, name a replacement script file in the settings (page.shell.signing_script); it runs
 * after this one and replaces window.byted_acrawler.
 */
;(function (global) {
  'use strict'
  var ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'

  // FNV-1a over the text, stretched to 28 characters of the URL-safe alphabet.
  function digest(text) {
    var out = ''
    var h = 0x811c9dc5
    for (var round = 0; out.length < 28; round++) {
      for (var i = 0; i < text.length; i++) {
        h ^= text.charCodeAt(i) & 0xff
        h = Math.imul(h, 0x01000193) >>> 0
      }
      h ^= round
      for (var k = 0; k < 5 && out.length < 28; k++) {
        out += ALPHABET.charAt((h >>> (k * 6)) & 63)
      }
    }
    return 'DFSz' + out.slice(4)
  }

  function frontierSign(params) {
    var stub = params && typeof params['X-MS-STUB'] === 'string' ? params['X-MS-STUB'] : ''
    return { 'X-Bogus': digest(stub) }
  }

  global.byted_acrawler = { frontierSign: frontierSign }
})(typeof window !== 'undefined' ? window : globalThis)
