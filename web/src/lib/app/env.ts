/**
 * Public build settings.
 *
 * Each setting is imported by its own name, never through the module as a whole: the bundler
 * then keeps only these values, and nothing else the build's environment or a `web/.env` holds
 * ever ships. Object-store credentials are not build settings at all: anything compiled in here
 * is readable by whoever has the program. The build gives every name below a value (empty when
 * unset, see scripts/public-settings.mjs), so that each import resolves.
 */
import {
  PUBLIC_GOOGLE_MAPS_API_KEY as BUILD_GOOGLE_MAPS_API_KEY,
  PUBLIC_GOOGLE_MAPS_MAP_ID as BUILD_GOOGLE_MAPS_MAP_ID,
  PUBLIC_GOOGLE_MAPS_PLACE_ORIGIN as BUILD_GOOGLE_MAPS_PLACE_ORIGIN,
  PUBLIC_LENS_BASE_URL as BUILD_LENS_BASE_URL,
  PUBLIC_MAKER_NAME as BUILD_MAKER_NAME,
  PUBLIC_MAKER_URL as BUILD_MAKER_URL,
  PUBLIC_MODEL_HUB_URL as BUILD_MODEL_HUB_URL,
  PUBLIC_R2_BUCKET as BUILD_R2_BUCKET,
  PUBLIC_R2_ENDPOINT as BUILD_R2_ENDPOINT,
  PUBLIC_R2_PUBLIC_BASE_URL as BUILD_R2_PUBLIC_BASE_URL,
  PUBLIC_SFACE_SHA256 as BUILD_SFACE_SHA256,
  PUBLIC_SIGLIP_REPO_OWNER as BUILD_SIGLIP_REPO_OWNER,
  PUBLIC_SIGLIP_SHA256 as BUILD_SIGLIP_SHA256,
  PUBLIC_YUNET_SHA256 as BUILD_YUNET_SHA256,
} from '$env/static/public';

type Settings = Partial<Record<string, string>>;

// A program run that tests drive may hand the page other public settings (the addresses of a
// local fake store); a release run never does, and then the build's values hold.
const testSettings: Settings =
  (globalThis as { __korvoTestSettings?: Settings }).__korvoTestSettings ?? {};

function setting(name: string, built: string | undefined): string | undefined {
  return testSettings[name] ?? built;
}

/** The key of the web map API (location map); empty when the build did not receive it. */
export const PUBLIC_GOOGLE_MAPS_API_KEY: string = BUILD_GOOGLE_MAPS_API_KEY ?? '';
/** The map style id; empty when the build did not receive it. */
export const PUBLIC_GOOGLE_MAPS_MAP_ID: string = BUILD_GOOGLE_MAPS_MAP_ID ?? '';

/** Origin of the web map service whose place pages the location link opens. */
export const PUBLIC_GOOGLE_MAPS_PLACE_ORIGIN: string =
  BUILD_GOOGLE_MAPS_PLACE_ORIGIN || 'https://www.google.com';

/** The About dialog's credit: the maker's name and web site. */
export const PUBLIC_MAKER_NAME: string = BUILD_MAKER_NAME || 'dx5';
export const PUBLIC_MAKER_URL: string = BUILD_MAKER_URL ?? '';

/** The object store's non-secret locations, for the build constants. */
export const PUBLIC_SETTINGS = {
  R2_ENDPOINT: setting('PUBLIC_R2_ENDPOINT', BUILD_R2_ENDPOINT) ?? '',
  R2_BUCKET: setting('PUBLIC_R2_BUCKET', BUILD_R2_BUCKET) ?? '',
  R2_PUBLIC_BASE_URL: setting('PUBLIC_R2_PUBLIC_BASE_URL', BUILD_R2_PUBLIC_BASE_URL) ?? '',
  /** Scheme and host of the web image-search service. */
  LENS_BASE_URL: setting('PUBLIC_LENS_BASE_URL', BUILD_LENS_BASE_URL) || 'https://lens.google.com',
} as const;

// The object store for shared links. Its credentials are deliberately not here: they are
// run-time settings of the native side, which signs the upload.
/** Endpoint URL of the S3-compatible object store (a build setting; empty when not given). */
export const R2_ENDPOINT = PUBLIC_SETTINGS.R2_ENDPOINT;
/** Bucket that receives the uploads (a build setting). */
export const R2_BUCKET = PUBLIC_SETTINGS.R2_BUCKET;
/** Public base URL under which uploaded objects are read (a build setting). */
export const R2_PUBLIC_BASE_URL = PUBLIC_SETTINGS.R2_PUBLIC_BASE_URL;
/** Scheme and host of the web image-search service whose upload page Lens opens. */
export const LENS_BASE_URL = PUBLIC_SETTINGS.LENS_BASE_URL;

/**
 * Where the models come from and what they must hash to; empty means the manifest's default.
 * A run that tests drive may name a loopback hub serving generated models, with their digests.
 */
export const MODEL_SETTINGS = {
  /** The model hub's HTTPS origin. */
  MODEL_HUB_URL: setting('PUBLIC_MODEL_HUB_URL', BUILD_MODEL_HUB_URL) ?? '',
  /** Owner of the hub repository with the image model's ONNX export. */
  SIGLIP_REPO_OWNER: setting('PUBLIC_SIGLIP_REPO_OWNER', BUILD_SIGLIP_REPO_OWNER) ?? '',
  SIGLIP_SHA256: setting('PUBLIC_SIGLIP_SHA256', BUILD_SIGLIP_SHA256) ?? '',
  YUNET_SHA256: setting('PUBLIC_YUNET_SHA256', BUILD_YUNET_SHA256) ?? '',
  SFACE_SHA256: setting('PUBLIC_SFACE_SHA256', BUILD_SFACE_SHA256) ?? '',
} as const;
