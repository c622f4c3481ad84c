// Builds the test page: `npx vite build --config connectors/testing/playerPage/vite.config.ts --outDir DIR`.
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url))

export default defineConfig({
  root: here('.'),
  plugins: [vue()],
  base: '/',
  logLevel: 'warn',
  resolve: { alias: { '@': here('../../..') } },
  build: { emptyOutDir: true, chunkSizeWarningLimit: 8192 },
})
