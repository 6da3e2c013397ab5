import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

// The core package's tests run once per pinned time zone: the date helpers must give the
// same results whatever zone the computer is in.
const TEST_TIME_ZONES = ['UTC', 'Europe/Paris', 'America/New_York'];

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  test: {
    projects: [
      {
        extends: true,
        resolve: { conditions: ['browser'] },
        test: {
          name: 'app',
          environment: 'jsdom',
          include: ['src/**/*.test.ts'],
        },
      },
      ...TEST_TIME_ZONES.map((tz) => ({
        test: {
          name: `core TZ=${tz}`,
          environment: 'node',
          include: ['packages/core/src/**/*.test.ts'],
          env: { TZ: tz },
        },
      })),
    ],
  },
});
