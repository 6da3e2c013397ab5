import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const vitest = fileURLToPath(new URL('../../node_modules/vitest/vitest.mjs', import.meta.url));
const config = fileURLToPath(new URL('./leak/vitest.config.ts', import.meta.url));

/** Runs the two files of leak/ in one worker, the changing one first; resolves to its outcome. */
function runLeakCases(env: Record<string, string> = {}) {
  return new Promise<{ code: number | null; out: string }>((resolve) => {
    const child = execFile(
      process.execPath,
      [vitest, 'run', '--config', config, '--reporter', 'verbose'],
      { env: { ...process.env, ...env, CI: '1', NO_COLOR: '1' } },
      (_error, stdout, stderr) => resolve({ code: child.exitCode, out: stdout + stderr }),
    );
  });
}

describe('a test file in a reused worker', () => {
  it('finds nothing an earlier file changed', async () => {
    const { code, out } = await runLeakCases();
    expect(out).toMatch(/2 passed/);
    expect(code).toBe(0);
  });

  it('would find it without the per-file set-up (the cases do leak)', async () => {
    const { code, out } = await runLeakCases({ KORVO_WITHOUT_PER_FILE: '1' });
    expect(out).toMatch(/1 failed \| 1 passed/);
    expect(code).toBe(1);
  });
});
