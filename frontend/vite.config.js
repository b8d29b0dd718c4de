import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The UI is served by the program itself (custom scheme in the window, loopback HTTP in a
// browser), from the root of its origin.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
})
