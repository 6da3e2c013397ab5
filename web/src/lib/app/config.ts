/** Build constants shared across the front end. A leaf: it imports nothing. */

/** Most items one browse or search query returns. */
export const ITEMS_MAX = 10000;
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

/** Largest upload, in bytes. */
export const R2_MAX_UPLOAD_BYTES = 25 * 1024 * 1024;

export const branding = {
  product: 'Korvo',
  tagline: 'Your AI Photo Organizer',
} as const;

/** The application version. */
export const APP_VERSION: string = __KORVO_VERSION__;
/** When the front end was built (ISO 8601, UTC). */
export const BUILD_TIME: string = __KORVO_BUILD_TIME__;
