// The `tiktok` push-message schemas (tiktok.proto, shared with the test peers), compiled by
// protobufjs with `long` for 64-bit integers. Field names are kept as written (keepCase).
import protobuf from 'protobufjs'
import Long from 'long'

protobuf.util.Long = Long
protobuf.configure()

import TIKTOK_PROTO from './tiktok.proto?raw'

const root = protobuf.parse(TIKTOK_PROTO, { keepCase: true }).root
const type = (name: string) => root.lookupType(`tiktok.${name}`)

export const tiktok = {
  PushFrame: type('PushFrame'),
  Response: type('Response'),
  Message: type('Message'),
  ChatMessage: type('ChatMessage'),
  LikeMessage: type('LikeMessage'),
  GiftMessage: type('GiftMessage'),
  MemberMessage: type('MemberMessage'),
  StreamStatusMessage: type('StreamStatusMessage'),
  RoomMessage: type('RoomMessage'),
  User: type('User'),
  Common: type('Common'),
  GiftStruct: type('GiftStruct'),
}

export { TIKTOK_PROTO }
