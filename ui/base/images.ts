// The product's images, shared by the shell and the pages.
import Logo from './assets/logo.svg'
import LiveRoomBackground from './assets/live-room-bg.svg'

export { Logo, LiveRoomBackground }
