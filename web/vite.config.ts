import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The window is Chromium 102 (Qt 6.4 WebEngine): newer syntax must be lowered for it.
export default defineConfig({
  plugins: [react()],
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    // The shell serves every file by its path; nothing is inlined into another file.
    assetsInlineLimit: 0,
    emptyOutDir: true,
  },
});
