import { fileURLToPath } from 'node:url';
import { BaseSequencer, type TestSpecification } from 'vitest/node';
import { defineConfig } from 'vitest/config';

/** Runs the files in name order, so the one that leaves things behind runs first. */
class ByName extends BaseSequencer {
  override async sort(files: TestSpecification[]) {
    return [...files].sort((a, b) => a.moduleId.localeCompare(b.moduleId));
  }
}

// One worker, files one after another, as the suite runs on a small machine.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL('.', import.meta.url)),
    include: ['*.case.ts'],
    environment: 'jsdom',
    isolate: false,
    maxWorkers: 1,
    fileParallelism: false,
    setupFiles: process.env.KORVO_WITHOUT_PER_FILE ? [] : ['../per-file.ts'],
    sequence: { sequencer: ByName },
  },
});
