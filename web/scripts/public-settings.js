// The page's public build settings, each imported by name in src/lib/app/env.ts. Nothing else
// of the build's environment (or of web/.env) reaches the page; the object-store credentials
// are never among these.
import { loadEnv } from 'vite';

export const PUBLIC_SETTINGS = [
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

const MODES = ['production', 'development', 'test'];

/**
 * Gives each setting that neither the environment nor any .env file sets the empty value, so
 * that every import by name resolves; a value set anywhere is left to the build to read.
 * @param {string} dir the folder of the .env files
 */
export function definePublicSettings(dir) {
  const set = new Set(MODES.flatMap((mode) => Object.keys(loadEnv(mode, dir, 'PUBLIC_'))));
  for (const name of PUBLIC_SETTINGS) if (!set.has(name)) process.env[name] = '';
}
