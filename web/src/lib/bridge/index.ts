export { invoke, listen, setTransport, dispatchEvent, webviewTransport } from './transport';
export type { Transport, EventHandler, UnlistenFn } from './transport';
export * from './types';
export { float32ToBytes, bytesToFloat32, blobParam } from './bytes';
export { dbSelect, dbExecute, dbExecuteBatch } from './db';
export { extractExif, extractExifFromBytes, extractExifMany } from './exif';
export { resizeToBytes } from './image';
export { rescanReadDirs } from './rescan';
export { r2SignRequest } from './upload';
export type { SignedUploadHeaders, UploadSignature } from './upload';
export { fsWatchStart, fsWatchStop, onFsChange, onFsWatchError } from './watch';
export {
  aiModelsPath,
  aiLoadModel,
  aiUnloadModel,
  aiSiglipEmbedImage,
  aiLoadTagVocab,
  aiScoreTags,
  aiPhash,
  aiDescribe,
  aiDetectFaces,
  aiFaceEmbed,
  aiClusterFaces,
  aiProcessPhoto,
  aiDownloadModel,
  aiCheckModels,
  aiDeleteModels,
  onAiDownloadProgress,
} from './ai';
