// The `douyin` push-message schemas (douyin.proto, shared with the test peers), compiled by
// protobufjs with `long` for 64-bit integers. Field names are kept as written (keepCase).
import protobuf from 'protobufjs'
import Long from 'long'

protobuf.util.Long = Long
protobuf.configure()

import DOUYIN_PROTO from './douyin.proto?raw'

const root = protobuf.parse(DOUYIN_PROTO, { keepCase: true }).root
const type = (name: string) => root.lookupType(`douyin.${name}`)

export const douyin = {
  PushFrame: type('PushFrame'),
  Response: type('Response'),
  Message: type('Message'),
  ChatMessage: type('ChatMessage'),
  GiftMessage: type('GiftMessage'),
  MemberMessage: type('MemberMessage'),
  LikeMessage: type('LikeMessage'),
  SocialMessage: type('SocialMessage'),
  RoomUserSeqMessage: type('RoomUserSeqMessage'),
  User: type('User'),
  Common: type('Common'),
  GiftStruct: type('GiftStruct'),
}

export { Long, DOUYIN_PROTO }
