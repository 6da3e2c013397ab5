import { assert } from '@korvo/core';
import {
  aiCheckModels,
  aiDeleteModels,
  aiDownloadModel,
  onAiDownloadProgress,
  type AiDownloadProgress,
} from '$lib/bridge';
import { AI_MODELS, MODEL_HUB_URL, hfDownloadUrl, manifestFiles, totalSizeMb } from './manifest';
import type { ManifestFile, ModelEntry } from './manifest';
import { useTasks } from '$lib/tasks';

export type ModelDownloadState =
  | { status: 'unknown' }
  | { status: 'not_downloaded' }
  | { status: 'downloading'; progress: number; bytesDownloaded: number; totalBytes: number }
  | { status: 'ready' }
  | { status: 'error'; message: string };

const MIB = 1048576;

// The transfer's own words when the model server could not be reached at all: no name lookup,
// no connection, or no answer to the connection.
const UNREACHABLE =
  /^Download request failed: (Could not resolve (host|proxy)|Resolving timed out|Failed to connect|Couldn't connect|Connection timed out|Network is unreachable|No route to host)/;

/** What the window says of a failed download: what happened, and that Retry tries again. */
export function downloadFailureText(message: string): string {
  if (UNREACHABLE.test(message))
    return 'Download failed: there is no connection to the model server. Retry will try again.';
  return `Download failed: ${message}`;
}

export interface ModelManagerOptions {
  /** The manifest; the application's own unless given. */
  models?: readonly ModelEntry[];
  /** The hub origin the files are downloaded from. */
  hubUrl?: string;
}

/**
 * Checks, downloads and removes the model files, and tells whether they are ready. One
 * instance, owned by the application's task manager.
 */
export class ModelManager {
  state: ModelDownloadState = $state({ status: 'unknown' });
  readonly totalSizeMb: number;
  readonly #models: readonly ModelEntry[];
  readonly #files: readonly ManifestFile[];
  readonly #hubUrl: string;

  constructor(options: ModelManagerOptions = {}) {
    this.#models = options.models ?? AI_MODELS;
    this.#hubUrl = options.hubUrl ?? MODEL_HUB_URL;
    this.#files = manifestFiles(this.#models);
    this.totalSizeMb = totalSizeMb(this.#files);
  }

  get isReady(): boolean {
    return this.state.status === 'ready';
  }

  get isDownloading(): boolean {
    return this.state.status === 'downloading';
  }

  /** Ready exactly when every file exists and matches its digest. */
  async check(): Promise<void> {
    const result = await aiCheckModels(
      this.#files.map((f) => ({ localPath: f.localPath, sha256: f.sha256 })),
    );
    // A download started while the files were being hashed owns the state now: answering
    // "not_downloaded" would offer a second, concurrent download of the same files.
    if (this.isDownloading) return;
    if (!result.ok) {
      console.warn('[ModelManager] model check failed:', result.error.message);
      this.state = { status: 'not_downloaded' };
      return;
    }
    this.state = result.value.every((s) => s.valid)
      ? { status: 'ready' }
      : { status: 'not_downloaded' };
  }

  /**
   * Downloads every file again, one after another, with one progress figure for all of them.
   * Cancelling takes effect before the next file; the one in flight finishes.
   */
  async downloadAll(signal?: AbortSignal): Promise<void> {
    // Set before the first await: a second call (a double click) must not start another run
    // sharing the same temporary files.
    if (this.state.status === 'downloading') return;
    const totalBytes = Math.round(this.totalSizeMb * MIB);
    let finished = 0;
    let current = 0;
    const show = () => {
      const bytesDownloaded = finished + current;
      this.state = {
        status: 'downloading',
        progress: totalBytes > 0 ? bytesDownloaded / totalBytes : 0,
        bytesDownloaded,
        totalBytes,
      };
    };
    show();

    const onProgress = (event: AiDownloadProgress) => {
      if (event.phase === 'downloading') current = event.bytesDownloaded;
      if (event.phase === 'downloading' || event.phase === 'verifying') show();
    };
    let unlisten: (() => void) | undefined;
    try {
      unlisten = await onAiDownloadProgress(onProgress);
      for (const model of this.#models) {
        for (const file of model.files) {
          if (signal?.aborted) {
            this.state = { status: 'not_downloaded' };
            return;
          }
          current = 0;
          const result = await aiDownloadModel(
            hfDownloadUrl(model.hfRepo, file.hfPath, this.#hubUrl),
            file.localPath,
            file.sha256,
          );
          if (!result.ok) {
            console.error('[ModelManager] download failed:', result.error.message);
            this.state = { status: 'error', message: result.error.message };
            return;
          }
          finished += Math.round(file.sizeMb * MIB);
        }
      }
      this.state = { status: 'ready' };
    } catch (e) {
      // Only the listener's registration can throw here; the wrappers answer results.
      const message = e instanceof Error ? e.message : String(e);
      console.error('[ModelManager] download failed:', message);
      this.state = { status: 'error', message };
    } finally {
      unlisten?.();
    }
  }

  /** Removes the models directory. */
  async deleteModels(): Promise<void> {
    const result = await aiDeleteModels();
    if (!result.ok) {
      console.error('[ModelManager] deleting the models failed:', result.error.message);
      this.state = { status: 'error', message: result.error.message };
      return;
    }
    this.state = { status: 'not_downloaded' };
  }
}

/** The application's model manager, from a component below the tasks context. */
export function useModelManager(): ModelManager {
  const manager = useTasks().modelManager;
  assert(manager instanceof ModelManager, 'the tasks context has no model manager');
  return manager;
}
