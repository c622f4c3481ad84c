// Element Plus for component tests: the self-contained build. The package's per-component build
// imports its form validator through a CommonJS default export that Vitest's Node loader resolves
// differently from the page build, which silently breaks form validation under test.
import type { Plugin } from 'vue'
// @ts-ignore -- no separate type file for this build; the plugin shape is all we use
import full from 'element-plus/dist/index.full.mjs'

const ElementPlusForTests = full as Plugin
export default ElementPlusForTests
