// @vitest-environment node
/**
 * The packaged front end carries only the build settings the page names. One real build whose
 * environment and `web/.env` hold marker values for the object-store credentials (and for a
 * public variable the page never names) ships none of them in any output file, while a named
 * setting does reach the bundle.
 */
import { execFile } from 'node:child_process';
import { cp, mkdtemp, readdir, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { expect, it } from 'vitest';

const run = promisify(execFile);
const web = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const SOURCES = ['src', 'static', 'scripts', 'package.json', 'svelte.config.js', 'vite.config.ts'];

async function outputFiles(dir: string): Promise<string[]> {
  const entries = await readdir(dir, { recursive: true, withFileTypes: true });
  return entries.filter((e) => e.isFile()).map((e) => join(e.parentPath, e.name));
}

it('ships no credential and no unnamed variable from the environment or web/.env', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'korvo-web-build-'));
  try {
    for (const entry of SOURCES)
      await cp(join(web, entry), join(dir, entry), {
        recursive: true,
        filter: (from) => !/\.test\.ts$/.test(from),
      });
    await symlink(join(web, 'node_modules'), join(dir, 'node_modules'));
    await symlink(join(web, 'packages'), join(dir, 'packages'));
    const markers = {
      fromEnvironment: 'a11c0e5ec7e7env000000000000000000000000000000000000000000000000',
      fromDotEnv: 'b0d0e01d000000000000000000000000',
      unnamed: 'unnamed-public-variable-7f3a',
    };
    await writeFile(
      join(dir, '.env'),
      `PUBLIC_R2_ACCESS_KEY_ID=${markers.fromDotEnv}\nPUBLIC_KORVO_UNNAMED=${markers.unnamed}\n`,
    );
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      PUBLIC_R2_SECRET_ACCESS_KEY: markers.fromEnvironment,
      PUBLIC_R2_BUCKET: 'named-bucket-3c9e',
    };
    delete env.PUBLIC_R2_ACCESS_KEY_ID;
    await run('npm', ['run', 'build'], { cwd: dir, env, maxBuffer: 64 * 1024 * 1024 });

    const files = await outputFiles(join(dir, 'build'));
    expect(files.length).toBeGreaterThan(0);
    const found: string[] = [];
    let named = false;
    for (const file of files) {
      const text = (await readFile(file)).toString('latin1');
      for (const [which, marker] of Object.entries(markers))
        if (text.includes(marker)) found.push(`${which} in ${file.slice(dir.length)}`);
      if (text.includes('named-bucket-3c9e') && file.includes('/immutable/')) named = true;
    }
    expect(found).toEqual([]);
    // The build did read its settings: the named one is compiled into a script.
    expect(named).toBe(true);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}, 600_000);
