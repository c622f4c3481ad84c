// What the live player element shows of the FLV source of tests/peers/media: the video's playing
// position, and its picture compared with the source's key pictures (one grey level per macroblock,
// as flv.js draws them), which tells that WebKit decoded the H.264 it was carried.
import assert from 'node:assert/strict'
import { sleep, waitFor } from './harness.mjs'

const WIDTH = 160
const HEIGHT = 96
const KEY_PICTURES = 8

/** The player's video: {t: currentTime, ready: readyState}, -1 for both without a video. */
export const videoState = (browser) =>
  browser.execute(() => {
    const v = document.querySelector('#livePlayer video')
    return { t: v ? v.currentTime : -1, ready: v ? v.readyState : -1 }
  })

/** The grey level at the middle of each macroblock of the picture shown now. */
export const shownPicture = (browser) =>
  browser.execute(() => {
    const v = document.querySelector('#livePlayer video')
    const c = document.createElement('canvas')
    c.width = v.videoWidth
    c.height = v.videoHeight
    const g = c.getContext('2d')
    g.drawImage(v, 0, 0)
    const grey = []
    for (let y = 8; y < c.height; y += 16) for (let x = 8; x < c.width; x += 16) grey.push(g.getImageData(x, y, 1, 1).data[1])
    return { width: c.width, height: c.height, grey }
  })

const drawn = (n) => Array.from({ length: (WIDTH / 16) * (HEIGHT / 16) }, (_, mb) => {
  const luma = 16 + (((mb % (WIDTH / 16)) * 20 + Math.floor(mb / (WIDTH / 16)) * 8 + n * 37) % 200)
  return ((luma - 16) * 255) / 219
})
const isSourcePicture = (picture) =>
  picture.width === WIDTH && picture.height === HEIGHT &&
  Array.from({ length: KEY_PICTURES }, (_, n) => n).some((n) => drawn(n).every((v, i) => Math.abs(v - picture.grey[i]) < 12))

/** Fails unless the picture is one of the source's key pictures. */
export function assertSourcePicture(picture) {
  assert.deepEqual([picture.width, picture.height], [WIDTH, HEIGHT])
  assert.ok(isSourcePicture(picture), `not the source's picture: ${JSON.stringify(picture.grey)}`)
}

/**
 * Waits (up to `ms`) for the shown picture to be the source's: a loaded machine's WebKit now and
 * then hands the canvas an empty picture from a playing video.
 */
export async function assertShowsSourcePicture(browser, ms = 10000) {
  let last = null
  await waitFor("the source's picture", async () => isSourcePicture((last = await shownPicture(browser))), ms).catch(() => {})
  assert.ok(last, 'no picture could be read from the player')
  assertSourcePicture(last)
}

/**
 * Waits for the player to play, then for `ms` more: its position must advance by at least 70 % of
 * that, and the picture must be the source's.
 */
export async function assertPlaysFor(browser, ms, limit = 90000) {
  await waitFor('the video to play', async () => (await videoState(browser)).t > 0.5, limit)
  const t0 = (await videoState(browser)).t
  await sleep(ms)
  const later = await videoState(browser)
  assert.ok(later.t - t0 > (ms / 1000) * 0.7, `currentTime advanced ${later.t - t0} s in ${ms / 1000} s: ${JSON.stringify(later)}`)
  await assertShowsSourcePicture(browser)
}
