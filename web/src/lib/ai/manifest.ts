/** The model files on-device AI needs: where they come from and what they must hash to. */
import { MODEL_SETTINGS } from '$lib/app/env';

export interface ModelFile {
  /** Path of the file inside its hub repository. */
  hfPath: string;
  /** Path relative to the models directory. */
  localPath: string;
  /** Expected SHA-256 digest, 64 lowercase hexadecimal digits. */
  sha256: string;
  /** Megabytes (2^20 bytes); only for the progress estimate and the size shown. */
  sizeMb: number;
}

export interface ModelEntry {
  name: string;
  description: string;
  license: string;
  /** The hub repository: owner, "/", name. */
  hfRepo: string;
  files: ModelFile[];
}

export interface ManifestFile extends ModelFile {
  modelName: string;
}

/** The public model hub. */
export const DEFAULT_MODEL_HUB_URL = 'https://huggingface.co';

/**
 * The image model's public ONNX export: its repository owner and the published file's digest.
 * The same digest is pinned by many public projects; settings may name another export.
 */
export const DEFAULT_SIGLIP_REPO_OWNER = 'Xenova';
export const DEFAULT_SIGLIP_SHA256 =
  'f89d41bac7f4d4b87e010a467d93f98689d708916ed22f5a07f96fdfa26f475f';

// The published files' digests, as the hub lists them.
const YUNET_SHA256 = '8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4';
const SFACE_SHA256 = '0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79';

/** The hub's origin that `hfDownloadUrl` builds on. */
export const MODEL_HUB_URL = MODEL_SETTINGS.MODEL_HUB_URL || DEFAULT_MODEL_HUB_URL;

export const AI_MODELS: readonly ModelEntry[] = [
  {
    name: 'siglip-visual',
    description: 'SigLIP ViT-B/16@224 visual encoder (768-d image embeddings)',
    license: 'Apache-2.0',
    hfRepo: `${MODEL_SETTINGS.SIGLIP_REPO_OWNER || DEFAULT_SIGLIP_REPO_OWNER}/siglip-base-patch16-224`,
    files: [
      {
        hfPath: 'onnx/vision_model.onnx',
        localPath: 'siglip-visual/model.onnx',
        // 371,819,850 bytes.
        sha256: MODEL_SETTINGS.SIGLIP_SHA256 || DEFAULT_SIGLIP_SHA256,
        sizeMb: 372,
      },
    ],
  },
  {
    name: 'face-detection',
    description: 'YuNet face detector (OpenCV Zoo)',
    license: 'MIT',
    hfRepo: 'opencv/face_detection_yunet',
    files: [
      {
        hfPath: 'face_detection_yunet_2023mar.onnx',
        localPath: 'face-detection/face_detection_yunet_2023mar.onnx',
        sha256: MODEL_SETTINGS.YUNET_SHA256 || YUNET_SHA256,
        sizeMb: 0.2,
      },
    ],
  },
  {
    name: 'face-recognition',
    description: 'SFace face recognition (OpenCV Zoo)',
    license: 'Apache-2.0',
    hfRepo: 'opencv/face_recognition_sface',
    files: [
      {
        hfPath: 'face_recognition_sface_2021dec.onnx',
        localPath: 'face-recognition/face_recognition_sface_2021dec.onnx',
        sha256: MODEL_SETTINGS.SFACE_SHA256 || SFACE_SHA256,
        sizeMb: 39,
      },
    ],
  },
];

/** Every file of the given models, in order, each with its model's name. */
export function manifestFiles(models: readonly ModelEntry[]): ManifestFile[] {
  return models.flatMap((m) => m.files.map((f) => ({ ...f, modelName: m.name })));
}

/** Megabytes of all the files. */
export function totalSizeMb(files: readonly ModelFile[]): number {
  return files.reduce((sum, f) => sum + f.sizeMb, 0);
}

export const AI_MODEL_FILES: readonly ManifestFile[] = manifestFiles(AI_MODELS);

export const AI_MODELS_TOTAL_SIZE_MB = totalSizeMb(AI_MODEL_FILES);

/** The size as shown to the user: "~411 MB". */
export function formatModelsSize(sizeMb: number = AI_MODELS_TOTAL_SIZE_MB): string {
  return `~${Math.round(sizeMb)} MB`;
}

/** The download URL of one file of a hub repository. */
export function hfDownloadUrl(repo: string, path: string, base: string = MODEL_HUB_URL): string {
  return `${base}/${repo}/resolve/main/${path}`;
}
