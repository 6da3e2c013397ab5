// Writes build/_app/env.js: the public build settings as one module. The page does not load it
// (its scripts have the values compiled in); it records what the build was made with, and the
// native side reads the object store's location from it. The object-store credentials are not
// public settings and are never written here.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadEnv } from 'vite';
import { PUBLIC_SETTINGS } from './public-settings.js';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');

const loaded = loadEnv('production', web, 'PUBLIC_');
const env = Object.fromEntries(PUBLIC_SETTINGS.map((name) => [name, loaded[name] ?? '']));
const target = join(web, 'build', '_app', 'env.js');
mkdirSync(dirname(target), { recursive: true });
writeFileSync(target, `export const env = ${JSON.stringify(env)};\n`);
