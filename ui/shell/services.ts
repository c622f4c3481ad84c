// The shell's collaborators, handed to its components through Vue's provide/inject: the page
// uses the host-backed ones; tests provide fakes (`provideShellServices` or `global.provide`).
import { inject, type App, type InjectionKey } from 'vue'
import { emit, listen, type AppEvent, type UnlistenFn } from '@/host'
import { hostAccountPorts, server, type AccountClient, type AccountPorts } from './account/server'
import { createUsageReader, type UsageReader } from './layout/usage'
import { emitter, type Emitter } from '@/base/emitter'

export interface AppEvents {
  emit(event: string, payload?: unknown): Promise<void>
  listen<T = unknown>(event: string, handler: (e: AppEvent<T>) => void): Promise<UnlistenFn>
}

export interface ShellServices {
  account: AccountClient
  /** where the session keys live (local storage) */
  storage: AccountPorts['storage']
  usage: UsageReader
  /** application events between windows and the core */
  events: AppEvents
  /** the page's in-page bus */
  bus: Emitter
  /** milliseconds since the epoch (the profile-refresh throttle) */
  now: () => number
}

export const SHELL_SERVICES: InjectionKey<ShellServices> = Symbol('shell services')

/** The services over the window host. */
export function hostShellServices(): ShellServices {
  return {
    account: server,
    storage: hostAccountPorts.storage,
    usage: createUsageReader(),
    events: { emit, listen },
    bus: emitter,
    now: () => Date.now(),
  }
}

/** The services with some of them replaced (tests). */
export function createShellServices(given: Partial<ShellServices> = {}): ShellServices {
  return { ...hostShellServices(), ...given }
}

export function provideShellServices(app: App, services: ShellServices = hostShellServices()): void {
  app.provide(SHELL_SERVICES, services)
}

/** The provided services; the host-backed ones where none were provided. */
export function useShellServices(): ShellServices {
  return inject(SHELL_SERVICES, hostShellServices, true)
}
