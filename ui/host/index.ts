export * from './core'
export * as windows from './window'
