// Builds the test page: `npx vite build --config speech/testing/clientPage/vite.config.ts --outDir DIR`.
import { defineConfig } from 'vite'
import { fileURLToPath } from 'node:url'

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url))

export default defineConfig({
  root: here('.'),
  base: '/',
  logLevel: 'warn',
  resolve: { alias: { '@': here('../../..') } },
  build: { emptyOutDir: true, chunkSizeWarningLimit: 8192 },
})
