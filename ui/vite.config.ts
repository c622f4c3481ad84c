// Page build: two documents (the main window's entry and the splash page) into dist/.
// Every page is a chunk of its own, loaded on first visit (the live-room page right after the frame
// is mounted). The widget set comes in by component: each `el-*` tag of a template and each name
// imported from 'element-plus' brings its own code and style sheet into the chunk that uses it, so
// the entry holds only the frame's widgets and waits for no style sheet of the others.
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import ElementPlus from 'unplugin-element-plus/vite'
import { fileURLToPath } from 'node:url'

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url))

export default defineConfig({
  plugins: [
    vue(),
    Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dts: false, dirs: [] }),
    ElementPlus({}),
  ],
  base: '/',
  resolve: {
    alias: { '@': here('.') },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      input: {
        index: here('index.html'),
        splashscreen: here('splashscreen.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
})
