import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config.ts';

// The page's logic runs against a DOM with local and session storage.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.ts'],
      restoreMocks: true,
      setupFiles: ['src/test/fakeShell.ts'],
      unstubGlobals: true,
    },
  }),
);
