import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { definePublicSettings } from './scripts/public-settings.js';

// Before the build, the type sync or the tests read the environment: every public setting the
// page imports by name must exist.
definePublicSettings(dirname(fileURLToPath(import.meta.url)));

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  compilerOptions: {
    // Runes everywhere in our own code; libraries decide for themselves.
    runes: ({ filename }) => (filename.split(/[/\\]/).includes('node_modules') ? undefined : true),
  },
  kit: {
    // Pages link the build from the root: relative links would resolve under the folder of a
    // nested unknown path, where no script lives.
    paths: { relative: false },
    adapter: adapter({
      pages: 'build',
      assets: 'build',
      fallback: '200.html',
      strict: true,
    }),
  },
};

export default config;
