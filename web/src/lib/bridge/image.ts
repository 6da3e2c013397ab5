import { invoke } from './transport';

/** The photo's cached thumbnail as JPEG bytes. */
export async function resizeToBytes(sourcePath: string, mtime: string): Promise<Uint8Array> {
  const bytes = await invoke<number[]>('image_resize_to_bytes', { sourcePath, mtime });
  return Uint8Array.from(bytes);
}
