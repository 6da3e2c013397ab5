/**
 * Public build settings (the guard for the ones a feature cannot do without is require-env).
 *
 * Each setting is read by its own name so that the bundle carries only these values and never
 * anything else the build's environment happens to hold. Object-store credentials are not
 * build settings at all: anything compiled in here is readable by whoever has the program.
 */
import * as buildSettings from '$env/static/public';

type Settings = Partial<Record<string, string>>;

// A program run that tests drive may hand the page other public settings (the addresses of a
// local fake store); a release run never does, and then the build's values hold.
const testSettings: Settings =
  (globalThis as { __korvoTestSettings?: Settings }).__korvoTestSettings ?? {};

function setting(name: string): string | undefined {
  return testSettings[name] ?? (buildSettings as Settings)[name];
}

/** The key of the web map API (location map); empty when the build did not receive it. */
export const PUBLIC_GOOGLE_MAPS_API_KEY: string =
  (buildSettings as Settings).PUBLIC_GOOGLE_MAPS_API_KEY ?? '';
/** The map style id; empty when the build did not receive it. */
export const PUBLIC_GOOGLE_MAPS_MAP_ID: string =
  (buildSettings as Settings).PUBLIC_GOOGLE_MAPS_MAP_ID ?? '';

/** Origin of the web map service whose place pages the location link opens. */
export const PUBLIC_GOOGLE_MAPS_PLACE_ORIGIN: string =
  (buildSettings as Settings).PUBLIC_GOOGLE_MAPS_PLACE_ORIGIN || 'https://www.google.com';

/** The About dialog's credit: the maker's name and web site. */
export const PUBLIC_MAKER_NAME: string = (buildSettings as Settings).PUBLIC_MAKER_NAME || 'dx5';
export const PUBLIC_MAKER_URL: string = (buildSettings as Settings).PUBLIC_MAKER_URL ?? '';

/** The object store's non-secret locations, for the build constants. */
export const PUBLIC_SETTINGS = {
  R2_ENDPOINT: setting('PUBLIC_R2_ENDPOINT') ?? '',
  R2_BUCKET: setting('PUBLIC_R2_BUCKET') ?? '',
  R2_PUBLIC_BASE_URL: setting('PUBLIC_R2_PUBLIC_BASE_URL') ?? '',
  /** Scheme and host of the web image-search service. */
  LENS_BASE_URL: setting('PUBLIC_LENS_BASE_URL') || 'https://lens.google.com',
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
 * Where the models come from and what they must hash to (the manifest applies the defaults).
 * Digests are never guessed: an empty one makes that file's download fail its check. A run that
 * tests drive may name a loopback hub serving generated models, with their digests.
 */
export const MODEL_SETTINGS = {
  /** The model hub's HTTPS origin. */
  MODEL_HUB_URL: setting('PUBLIC_MODEL_HUB_URL') ?? '',
  /** Owner of the hub repository with the image model's ONNX export. */
  SIGLIP_REPO_OWNER: setting('PUBLIC_SIGLIP_REPO_OWNER') ?? '',
  SIGLIP_SHA256: setting('PUBLIC_SIGLIP_SHA256') ?? '',
  YUNET_SHA256: setting('PUBLIC_YUNET_SHA256') ?? '',
  SFACE_SHA256: setting('PUBLIC_SFACE_SHA256') ?? '',
} as const;
