import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

export default defineConfig({
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('.', import.meta.url)) },
  },
  test: {
    environment: 'happy-dom',
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**', '../tests/**'],
    // Limits that only bound a failure: a component test on a loaded machine takes seconds, and
    // the account peer's start (a CA, then a Node process) more.
    testTimeout: 30000,
    hookTimeout: 60000,
  },
})
