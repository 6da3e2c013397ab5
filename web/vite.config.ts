import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { readFileSync } from 'node:fs';
import type { InlineConfig } from 'vitest/node';
import { defineConfig } from 'vitest/config';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

// The core package's tests run once per pinned time zone: the date helpers must give the
// same results whatever zone the computer is in. So do the rename suggestions built on them
// and the change log's calendar dates.
const TEST_TIME_ZONES = ['UTC', 'Europe/Paris', 'America/New_York'];
const ZONE_FREE_APP_TESTS = [
  'src/lib/views/RenamePage/**/*.test.ts',
  'src/routes/whats-new/**/*.test.ts',
];

// Most app tests drive the real korvo-ipc program, whose calls run the real database: on a
// busy two-core machine a test or its set-up takes many times what it takes alone, so the
// limits only stop a test that hangs.
const PROGRAM_LIMITS = { testTimeout: 60_000, hookTimeout: 120_000 };

// Every test project takes its dependencies pre-bundled: a file that loads a component imports
// a few modules where it imported hundreds, each fetched through the main process that serves
// every worker. A worker runs file after file instead of starting a process and a page for each
// (most of the suite's cost was that start); the set-up file gives each file fresh modules and
// puts back what the file changed.
const TEST_RUN: Pick<InlineConfig, 'deps' | 'isolate' | 'setupFiles'> = {
  deps: { optimizer: { client: { enabled: true } } },
  isolate: false,
  setupFiles: ['tests/support/per-file.ts'],
};

export default defineConfig({
  // The tests never see a style sheet (they are loaded empty), so they skip building them.
  plugins: [...(process.env.VITEST ? [] : [tailwindcss()]), sveltekit()],
  // The About dialog's version and build time.
  define: {
    __KORVO_VERSION__: JSON.stringify(version),
    __KORVO_BUILD_TIME__: JSON.stringify(new Date().toISOString()),
  },
  test: {
    ...TEST_RUN,
    projects: [
      {
        extends: true,
        resolve: { conditions: ['browser'] },
        test: {
          name: 'app',
          environment: 'jsdom',
          ...PROGRAM_LIMITS,
          include: ['src/**/*.test.ts'],
          exclude: ZONE_FREE_APP_TESTS,
        },
      },
      ...TEST_TIME_ZONES.map((tz) => ({
        extends: true as const,
        resolve: { conditions: ['browser'] },
        test: {
          name: `app TZ=${tz}`,
          environment: 'jsdom',
          ...PROGRAM_LIMITS,
          include: ZONE_FREE_APP_TESTS,
          env: { TZ: tz },
        },
      })),
      {
        test: {
          ...TEST_RUN,
          name: 'support',
          environment: 'node',
          include: ['tests/support/**/*.test.ts'],
          ...PROGRAM_LIMITS,
        },
      },
      ...TEST_TIME_ZONES.map((tz) => ({
        test: {
          ...TEST_RUN,
          name: `core TZ=${tz}`,
          environment: 'node',
          include: ['packages/core/src/**/*.test.ts'],
          env: { TZ: tz },
        },
      })),
    ],
  },
});
