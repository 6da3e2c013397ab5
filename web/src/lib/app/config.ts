/** Build constants shared across the front end. */
import { PUBLIC_SETTINGS } from './env';

/** Most items one browse or search query returns. */
export const ITEMS_MAX = 10000;
/** Files enriched at the same time by a folder sync. */
export const SYNC_CONCURRENCY = 4;
/** Renames run at the same time by Magic Rename. */
export const RENAME_CONCURRENCY = 20;

/** Unprocessed photos fetched per analysis batch. */
export const AI_PIPELINE_BATCH_SIZE = 50;
/** Photos analysed at the same time. */
export const AI_PIPELINE_CONCURRENCY = 3;
/** Least confidence of a kept face. */
export const FACE_DETECTION_THRESHOLD = 0.7;
/** Least score of an assigned tag. */
export const SIGLIP_TAG_THRESHOLD = 0.05;
/** Most tags per photo. */
export const SIGLIP_TAG_MAX = 30;

/** Default number of similar photos. */
export const FIND_SIMILAR_K = 50;
/** Largest cosine distance of a similar photo. */
export const FIND_SIMILAR_MAX_DISTANCE = 0.2;
/** Largest Hamming distance of a duplicate. */
export const FIND_DUPLICATES_MAX_HAMMING = 5;

/** Clustering radius (cosine distance). */
export const FACE_CLUSTER_EPSILON = 0.3;
/** Least neighbours of a cluster core. */
export const FACE_CLUSTER_MIN_POINTS = 2;
/** Least face-box area, as a fraction of the photo, for clustering. */
export const FACE_MIN_SIZE = 0.003;

// The object store for shared links. Its credentials are deliberately not here: they are
// run-time settings of the native side, which signs the upload.
/** Endpoint URL of the S3-compatible object store (a build setting; empty when not given). */
export const R2_ENDPOINT = PUBLIC_SETTINGS.R2_ENDPOINT;
/** Bucket that receives the uploads (a build setting). */
export const R2_BUCKET = PUBLIC_SETTINGS.R2_BUCKET;
/** Public base URL under which uploaded objects are read (a build setting). */
export const R2_PUBLIC_BASE_URL = PUBLIC_SETTINGS.R2_PUBLIC_BASE_URL;
/** Largest upload, in bytes. */
export const R2_MAX_UPLOAD_BYTES = 25 * 1024 * 1024;
/** Scheme and host of the web image-search service whose upload page Lens opens. */
export const LENS_BASE_URL = PUBLIC_SETTINGS.LENS_BASE_URL;

export const branding = {
  product: 'Korvo',
  tagline: 'Your AI Photo Organizer',
} as const;

/** The application version. */
export const APP_VERSION: string = __KORVO_VERSION__;
/** When the front end was built (ISO 8601, UTC). */
export const BUILD_TIME: string = __KORVO_BUILD_TIME__;
