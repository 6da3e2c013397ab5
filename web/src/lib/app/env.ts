/**
 * Public build settings and the guard for the ones a feature cannot do without.
 *
 * Each setting is read by its own name so that the bundle carries only these values and never
 * anything else the build's environment happens to hold. Object-store credentials are not
 * build settings at all: anything compiled in here is readable by whoever has the program.
 */
import * as buildSettings from '$env/static/public';
import { toast } from '$lib/toast';

type Settings = Partial<Record<string, string>>;

/** The key of the web map API (location map); empty when the build did not receive it. */
export const PUBLIC_GOOGLE_MAPS_API_KEY: string =
  (buildSettings as Settings).PUBLIC_GOOGLE_MAPS_API_KEY ?? '';
/** The map style id; empty when the build did not receive it. */
export const PUBLIC_GOOGLE_MAPS_MAP_ID: string =
  (buildSettings as Settings).PUBLIC_GOOGLE_MAPS_MAP_ID ?? '';

/** The object store's non-secret locations, for the build constants. */
export const PUBLIC_SETTINGS = {
  R2_ENDPOINT: (buildSettings as Settings).PUBLIC_R2_ENDPOINT ?? '',
  R2_BUCKET: (buildSettings as Settings).PUBLIC_R2_BUCKET ?? '',
  R2_PUBLIC_BASE_URL: (buildSettings as Settings).PUBLIC_R2_PUBLIC_BASE_URL ?? '',
} as const;

/**
 * The value when it is not empty. Otherwise an error toast names the missing setting and the
 * answer is nothing, so the caller gives up quietly; every such call raises its own toast.
 */
export function requireEnv(value: string, name: string): string | undefined {
  if (value) return value;
  toast.error(`Missing environment variable: ${name}. Check .env file.`);
  return undefined;
}
