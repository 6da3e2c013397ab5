// Writes build/_app/env.js: the public build settings as one module. Nothing loads it (the
// scripts have the values compiled in); it documents what the build was made with. The
// object-store credentials are not public settings and are never written here.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadEnv } from 'vite';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const PUBLIC_SETTINGS = [
  'PUBLIC_GOOGLE_MAPS_API_KEY',
  'PUBLIC_GOOGLE_MAPS_MAP_ID',
  'PUBLIC_GOOGLE_MAPS_PLACE_ORIGIN',
  'PUBLIC_MAKER_NAME',
  'PUBLIC_MAKER_URL',
  'PUBLIC_MODEL_HUB_URL',
  'PUBLIC_SIGLIP_REPO_OWNER',
  'PUBLIC_SIGLIP_SHA256',
  'PUBLIC_YUNET_SHA256',
  'PUBLIC_SFACE_SHA256',
  'PUBLIC_R2_ENDPOINT',
  'PUBLIC_R2_BUCKET',
  'PUBLIC_R2_PUBLIC_BASE_URL',
  'PUBLIC_LENS_BASE_URL',
];

const loaded = loadEnv('production', web, 'PUBLIC_');
const env = Object.fromEntries(PUBLIC_SETTINGS.map((name) => [name, loaded[name] ?? '']));
const target = join(web, 'build', '_app', 'env.js');
mkdirSync(dirname(target), { recursive: true });
writeFileSync(target, `export const env = ${JSON.stringify(env)};\n`);
