import { defineConfig } from 'vitest/config';

// End-to-end tests drive the real program through WebKitWebDriver; scripts/e2e runs them
// under a private display and D-Bus session.
export default defineConfig({
  test: {
    name: 'e2e',
    environment: 'node',
    include: ['tests/e2e/**/*.e2e.ts'],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
