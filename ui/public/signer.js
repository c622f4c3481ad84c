/*
 * The signing frame. The page keeps the live site's signing script in a sandboxed frame of its
 * own (no access to the core) and asks it for signatures by message:
 *   {tolvanySigner: "load", id, code}  runs a replacement signing script here   -> "loaded"
 *   {tolvanySigner: "sign", id, stub}  frontierSign({"X-MS-STUB": stub})["X-Bogus"] -> "signed"
 * Failures answer "failed" with an error text. Only messages from the parent frame are heard.
 */
;(function (win, doc) {
  'use strict'
  function reply(m) {
    win.parent.postMessage(m, '*')
  }
  function text(err) {
    return String((err && err.message) || err)
  }
  win.addEventListener('message', function (e) {
    if (e.source !== win.parent) return
    var m = e.data
    if (!m || typeof m.tolvanySigner !== 'string') return
    if (m.tolvanySigner === 'load') {
      try {
        var el = doc.createElement('script')
        el.textContent = String(m.code)
        doc.head.appendChild(el)
        reply({ tolvanySigner: 'loaded', id: m.id })
      } catch (err) {
        reply({ tolvanySigner: 'failed', id: m.id, error: text(err) })
      }
    } else if (m.tolvanySigner === 'sign') {
      try {
        var signer = win.byted_acrawler
        if (!signer || typeof signer.frontierSign !== 'function') throw new Error('frontierSign is not available')
        var out = signer.frontierSign({ 'X-MS-STUB': String(m.stub) })
        var signature = out && out['X-Bogus']
        if (typeof signature !== 'string') throw new Error('frontierSign gave no X-Bogus')
        reply({ tolvanySigner: 'signed', id: m.id, signature: signature })
      } catch (err) {
        reply({ tolvanySigner: 'failed', id: m.id, error: text(err) })
      }
    }
  })
  reply({ tolvanySigner: 'ready' })
})(window, document)
