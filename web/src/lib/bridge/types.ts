/** Metadata read from an image; every member is present, null when unknown. */
export interface ExifData {
  width: number | null;
  height: number | null;
  /** Camera wall time, "2024-01-15T14:30:45", without zone. */
  takenAt: string | null;
  /** Minutes east of UTC. */
  takenAtOffset: number | null;
  cameraMake: string | null;
  cameraModel: string | null;
  lens: string | null;
  focalLength: number | null;
  aperture: number | null;
  iso: number | null;
  exposureTime: string | null;
  latitude: number | null;
  longitude: number | null;
}

/** What `exif_extract` answers for one path, as a member of `exif_extract_many`'s reply. */
export type ExifOutcome = { ok: true; value: ExifData } | { ok: false; error: string };

export type FsChangeKind = 'create' | 'modify' | 'remove' | 'rename';

/** Payload of "fs://change". */
export interface FsChangeEvent {
  watcherId: string;
  kind: FsChangeKind;
  paths: string[];
}

/** Payload of "fs://watch-error". */
export interface FsWatchError {
  watcherId: string;
  message: string;
  /** A folder that could not be watched or listed, when the error is about one. */
  folder?: string;
}

/** One detected face, normalised to the image and clamped to 0..1. */
export interface FaceBbox {
  x: number;
  y: number;
  w: number;
  h: number;
  confidence: number;
  /** Five [x, y] points from the detector. */
  landmarks: [number, number][];
}

export interface PhotoAiFace {
  bbox: FaceBbox;
  embedding: number[];
}

export interface PhotoAiResult {
  /** Unit-length image embedding (768 values). */
  embedding: number[];
  /** Perceptual hash bytes. */
  phash: number[];
  faces: PhotoAiFace[];
  /** [tag index, score] pairs, best first. */
  tagScores: [number, number][];
}

/** One part of a face-clustering run (`ai_cluster_faces`); parts go in order, from 0. */
export interface AiClusterPart {
  run: string;
  part: number;
  parts: number;
  embeddings: string;
  dimension: number;
  epsilon: number;
  minPoints: number;
}

export interface AiProcessPhotoParams {
  sourcePath: string;
  mtime: string;
  siglipId: string;
  yunetId: string;
  sfaceId: string;
  faceThreshold: number;
  numTags: number;
  tagThreshold: number;
  maxTags: number;
}

export interface ModelFileCheck {
  /** Relative to the models directory. */
  localPath: string;
  /** Expected digest, 64 lowercase hexadecimal digits. */
  sha256: string;
}

export interface ModelFileStatus {
  localPath: string;
  exists: boolean;
  valid: boolean;
}

/** Payload of "ai://download-progress". */
export interface AiDownloadProgress {
  url: string;
  bytesDownloaded: number;
  totalBytes: number;
  phase: 'downloading' | 'verifying' | 'complete' | 'error';
}

/** A BLOB parameter of an SQL statement. */
export interface BlobParam {
  __hex: string;
}

/** A parameter of an SQL statement: any JSON value, BLOBs as `BlobParam`. */
export type SqlParam = null | boolean | number | string | BlobParam;

/** One result row, values in SELECT column order; BLOBs come back as lowercase hex text. */
export type SqlRow = unknown[];

/** Bytes as the bridge accepts them; they travel as arrays of numbers 0–255. */
export type ByteInput = Uint8Array | ReadonlyArray<number>;

/** A listed entry of `rescan_read_dirs`, as a listing with status gives it. */
export interface ListedEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
  /** Bytes, for a regular file whose status could be read. */
  size?: number;
  /** Milliseconds since the epoch; present with `size`. */
  mtime?: number;
}

/** A stored row that no listed entry matched: its path, modification time and size. */
export type UnmatchedRow = [path: string, modifiedAt: string | null, size: number | null];

/**
 * One directory of `rescan_read_dirs`'s reply: the listing's error, or what differs from the
 * stored rows (the entries without a row as stored, every visible folder's name, the rows no
 * entry matched), each in listing or stored order.
 */
export type DirReading =
  | { error: string }
  | {
      differing: ListedEntry[];
      folders: string[];
      files: UnmatchedRow[];
      storedFolders: UnmatchedRow[];
    };
