import { messageOf, Result, type App } from '@korvo/core';
import { byteArray } from './bytes';
import { invoke, listen, type EventHandler, type UnlistenFn } from './transport';
import type {
  AiClusterPart,
  AiDownloadProgress,
  AiProcessPhotoParams,
  ByteInput,
  FaceBbox,
  ModelFileCheck,
  ModelFileStatus,
  PhotoAiResult,
} from './types';

export function aiModelsPath(): Promise<string> {
  return invoke<string>('ai_models_path');
}

/** Loads a model file; resolves with the id it is loaded under. */
export function aiLoadModel(modelPath: string): Promise<string> {
  return invoke<string>('ai_load_model', { modelPath });
}

export async function aiUnloadModel(modelId: string): Promise<void> {
  await invoke('ai_unload_model', { modelId });
}

export function aiSiglipEmbedImage(modelId: string, imageBytes: ByteInput): Promise<number[]> {
  return invoke<number[]>('ai_siglip_embed_image', { modelId, imageBytes: byteArray(imageBytes) });
}

export function aiLoadTagVocab(): Promise<string[]> {
  return invoke<string[]>('ai_load_tag_vocab');
}

/** [tag index, score] pairs, best first. */
export function aiScoreTags(
  imageEmbedding: ArrayLike<number>,
  numTags: number,
  threshold: number,
  maxTags: number,
): Promise<[number, number][]> {
  return invoke<[number, number][]>('ai_score_tags', {
    imageEmbedding: Array.from(imageEmbedding),
    numTags,
    threshold,
    maxTags,
  });
}

export function aiPhash(imageBytes: ByteInput): Promise<number[]> {
  return invoke<number[]>('ai_phash', { imageBytes: byteArray(imageBytes) });
}

export function aiDescribe(modelId: string, imageBytes: ByteInput): Promise<string> {
  return invoke<string>('ai_describe', { modelId, imageBytes: byteArray(imageBytes) });
}

export function aiDetectFaces(modelId: string, imageBytes: ByteInput): Promise<FaceBbox[]> {
  return invoke<FaceBbox[]>('ai_detect_faces', { modelId, imageBytes: byteArray(imageBytes) });
}

export function aiFaceEmbed(
  modelId: string,
  imageBytes: ByteInput,
  face: FaceBbox,
): Promise<number[]> {
  return invoke<number[]>('ai_face_embed', { modelId, imageBytes: byteArray(imageBytes), face });
}

/**
 * Density labels of face vectors (−1 noise, else the cluster number), sent in parts of one run:
 * each part's vectors as the hexadecimal text of their little-endian floats, one vector after
 * the other. The last part answers the labels of all of them, the others null.
 */
export function aiClusterFaces(part: AiClusterPart): Promise<number[] | null> {
  return invoke<number[] | null>('ai_cluster_faces', { ...part });
}

/** Analyses one photo in a single call; the params object is the argument object. */
export function aiProcessPhoto(params: AiProcessPhotoParams): Promise<PhotoAiResult> {
  return invoke<PhotoAiResult>('ai_process_photo', { ...params });
}

function failure(type: string) {
  return (reason: unknown) => Result.error<App.Error>({ type, message: messageOf(reason) });
}

/** Downloads one model file; without a digest the member is left out and nothing is checked. */
export function aiDownloadModel(
  url: string,
  destPath: string,
  expectedSha256?: string,
): Promise<App.Result> {
  const args: Record<string, unknown> = { url, destPath };
  if (expectedSha256 !== undefined) args.expectedSha256 = expectedSha256;
  return invoke('ai_download_model', args).then(() => Result.ok(), failure('ai/download_failed'));
}

export function aiCheckModels(
  files: readonly ModelFileCheck[],
): Promise<App.Result<ModelFileStatus[]>> {
  return invoke<ModelFileStatus[]>('ai_check_models', { files }).then(
    (statuses) => Result.ok(statuses),
    failure('ai/check_failed'),
  );
}

export function aiDeleteModels(): Promise<App.Result> {
  return invoke('ai_delete_models').then(() => Result.ok(), failure('ai/delete_failed'));
}

export function onAiDownloadProgress(
  handler: EventHandler<AiDownloadProgress>,
): Promise<UnlistenFn> {
  return listen('ai://download-progress', handler);
}
