import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  aiCheckModels,
  aiDeleteModels,
  aiDescribe,
  aiDetectFaces,
  aiDownloadModel,
  aiFaceEmbed,
  aiClusterFaces,
  aiLoadModel,
  aiLoadTagVocab,
  aiModelsPath,
  aiPhash,
  aiProcessPhoto,
  aiScoreTags,
  aiSiglipEmbedImage,
  aiUnloadModel,
  blobParam,
  bytesToFloat32,
  dbExecute,
  dbExecuteBatch,
  dbSelect,
  extractExif,
  extractExifFromBytes,
  extractExifMany,
  float32ToBytes,
  fsWatchStart,
  fsWatchStop,
  invoke,
  onAiDownloadProgress,
  onFsChange,
  onFsWatchError,
  resizeToBytes,
  setTransport,
  type FaceBbox,
} from '.';

type Call = { cmd: string; args: Record<string, unknown> };

/** Records every call and answers from a table of replies per command. */
function fakeTransport(replies: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  setTransport(async (cmd, args) => {
    calls.push({ cmd, args });
    const reply = replies[cmd];
    if (reply instanceof Rejection) throw reply.reason;
    return reply ?? null;
  });
  return calls;
}

class Rejection {
  constructor(readonly reason: unknown) {}
}

const face: FaceBbox = {
  x: 0.1,
  y: 0.2,
  w: 0.3,
  h: 0.4,
  confidence: 0.9,
  landmarks: [
    [0.1, 0.1],
    [0.2, 0.1],
    [0.15, 0.2],
    [0.1, 0.3],
    [0.2, 0.3],
  ],
};

afterEach(() => {
  setTransport();
});

describe('command wrappers', () => {
  const bytes = new Uint8Array([255, 0, 7]);
  const params = {
    sourcePath: '/p/a.jpg',
    mtime: '1700000000',
    siglipId: 'siglip-visual/model',
    yunetId: 'face-detection/yunet',
    sfaceId: 'face-embedding/sface',
    faceThreshold: 0.7,
    numTags: 100,
    tagThreshold: 0.05,
    maxTags: 30,
  };
  const clusterPart = {
    run: 'r1',
    part: 0,
    parts: 2,
    embeddings: '0000803f',
    dimension: 1,
    epsilon: 0.3,
    minPoints: 2,
  };

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['dbSelect', () => dbSelect('SELECT 1'), 'db_select', { sql: 'SELECT 1', params: [] }],
    [
      'dbSelect with params',
      () => dbSelect('SELECT ?', [1, 'a', null, { __hex: '00' }]),
      'db_select',
      { sql: 'SELECT ?', params: [1, 'a', null, { __hex: '00' }] },
    ],
    [
      'dbExecute',
      () => dbExecute('DELETE FROM t'),
      'db_execute',
      { sql: 'DELETE FROM t', params: [] },
    ],
    ['dbExecuteBatch', () => dbExecuteBatch('A; B'), 'db_execute_batch', { sql: 'A; B' }],
    ['extractExif', () => extractExif('/p/a.jpg'), 'exif_extract', { path: '/p/a.jpg' }],
    [
      'extractExifMany',
      () => extractExifMany(['/p/a.jpg', '/p/b.png']),
      'exif_extract_many',
      { paths: ['/p/a.jpg', '/p/b.png'] },
    ],
    [
      'extractExifFromBytes',
      () => extractExifFromBytes(bytes),
      'exif_extract_bytes',
      { bytes: [255, 0, 7] },
    ],
    [
      'fsWatchStart',
      () => fsWatchStart('/root', ['/root']),
      'fs_watch_start',
      { watcherId: '/root', paths: ['/root'] },
    ],
    ['fsWatchStop', () => fsWatchStop('/root'), 'fs_watch_stop', { watcherId: '/root' }],
    ['aiModelsPath', () => aiModelsPath(), 'ai_models_path', {}],
    ['aiLoadModel', () => aiLoadModel('/m/x.onnx'), 'ai_load_model', { modelPath: '/m/x.onnx' }],
    ['aiUnloadModel', () => aiUnloadModel('m/x'), 'ai_unload_model', { modelId: 'm/x' }],
    [
      'aiSiglipEmbedImage',
      () => aiSiglipEmbedImage('m/x', bytes),
      'ai_siglip_embed_image',
      { modelId: 'm/x', imageBytes: [255, 0, 7] },
    ],
    ['aiLoadTagVocab', () => aiLoadTagVocab(), 'ai_load_tag_vocab', {}],
    [
      'aiScoreTags',
      () => aiScoreTags(new Float32Array([0.5, -0.25]), 10, 0, 3),
      'ai_score_tags',
      { imageEmbedding: [0.5, -0.25], numTags: 10, threshold: 0, maxTags: 3 },
    ],
    ['aiPhash', () => aiPhash([1, 2]), 'ai_phash', { imageBytes: [1, 2] }],
    [
      'aiDescribe',
      () => aiDescribe('m/c', bytes),
      'ai_describe',
      { modelId: 'm/c', imageBytes: [255, 0, 7] },
    ],
    [
      'aiDetectFaces',
      () => aiDetectFaces('m/y', bytes),
      'ai_detect_faces',
      { modelId: 'm/y', imageBytes: [255, 0, 7] },
    ],
    [
      'aiFaceEmbed',
      () => aiFaceEmbed('m/s', bytes, face),
      'ai_face_embed',
      { modelId: 'm/s', imageBytes: [255, 0, 7], face },
    ],
    ['aiProcessPhoto', () => aiProcessPhoto(params), 'ai_process_photo', params],
    ['aiClusterFaces', () => aiClusterFaces(clusterPart), 'ai_cluster_faces', clusterPart],
    [
      'aiDownloadModel with digest',
      () => aiDownloadModel('https://h/x', 'a/x.onnx', 'ab'.repeat(32)),
      'ai_download_model',
      { url: 'https://h/x', destPath: 'a/x.onnx', expectedSha256: 'ab'.repeat(32) },
    ],
    [
      'aiCheckModels',
      () => aiCheckModels([{ localPath: 'a/x.onnx', sha256: '00' }]),
      'ai_check_models',
      { files: [{ localPath: 'a/x.onnx', sha256: '00' }] },
    ],
    ['aiDeleteModels', () => aiDeleteModels(), 'ai_delete_models', {}],
  ])('%s sends %s with its argument object', async (_name, call, cmd, args) => {
    const calls = fakeTransport();
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0]?.cmd).toBe(cmd);
    // Exact keys: nothing left undefined, byte arrays as plain number arrays.
    expect(JSON.parse(JSON.stringify(calls[0]?.args))).toStrictEqual(args);
    expect(Object.keys(calls[0]?.args ?? {})).toEqual(Object.keys(args));
  });

  it('aiDownloadModel without a digest leaves the member out', async () => {
    const calls = fakeTransport();
    await aiDownloadModel('https://h/x', 'a/x.onnx');
    expect(calls[0]?.args).toStrictEqual({ url: 'https://h/x', destPath: 'a/x.onnx' });
    expect('expectedSha256' in (calls[0]?.args ?? {})).toBe(false);
  });

  it('passes replies through, bytes as a byte array', async () => {
    fakeTransport({
      db_select: [[1, 'a', null]],
      db_execute: 3,
      db_execute_batch: null,
      image_resize_to_bytes: [255, 216, 255],
      ai_load_model: 'siglip-visual/model',
      ai_check_models: [{ localPath: 'a', exists: true, valid: false }],
    });
    await expect(dbSelect('q')).resolves.toEqual([[1, 'a', null]]);
    await expect(dbExecute('q')).resolves.toBe(3);
    await expect(dbExecuteBatch('q')).resolves.toBeUndefined();
    const jpeg = await resizeToBytes('/p/a.jpg', '17');
    expect(jpeg).toBeInstanceOf(Uint8Array);
    expect([...jpeg]).toEqual([255, 216, 255]);
    await expect(aiLoadModel('x')).resolves.toBe('siglip-visual/model');
    await expect(aiCheckModels([])).resolves.toEqual({
      ok: true,
      value: [{ localPath: 'a', exists: true, valid: false }],
    });
  });

  it('model download and removal answer ok with nothing, whatever the reply', async () => {
    fakeTransport({ ai_download_model: 'ignored', ai_delete_models: { also: 'ignored' } });
    await expect(aiDownloadModel('u', 'd')).resolves.toEqual({ ok: true, value: undefined });
    await expect(aiDeleteModels()).resolves.toEqual({ ok: true, value: undefined });
  });

  it('rejects with the native error string unchanged', async () => {
    const text = 'Prepare error: near "SELEC": syntax error';
    fakeTransport({ db_select: new Rejection(text), ai_load_model: new Rejection(text) });
    await expect(dbSelect('SELEC 1')).rejects.toBe(text);
    await expect(aiLoadModel('x')).rejects.toBe(text);
  });

  it.each<[string, () => Promise<unknown>, string]>([
    ['aiDownloadModel', () => aiDownloadModel('u', 'd'), 'ai/download_failed'],
    ['aiCheckModels', () => aiCheckModels([]), 'ai/check_failed'],
    ['aiDeleteModels', () => aiDeleteModels(), 'ai/delete_failed'],
  ])('%s turns a rejection into an error of type %s', async (_name, call, type) => {
    fakeTransport({
      ai_download_model: new Rejection('SHA-256 checksum mismatch'),
      ai_check_models: new Rejection('SHA-256 checksum mismatch'),
      ai_delete_models: new Rejection('SHA-256 checksum mismatch'),
    });
    await expect(call()).resolves.toEqual({
      ok: false,
      error: { type, message: 'SHA-256 checksum mismatch' },
    });
    // An exception's message, not its text form.
    fakeTransport({
      ai_download_model: new Rejection(new Error('gone')),
      ai_check_models: new Rejection(new Error('gone')),
      ai_delete_models: new Rejection(new Error('gone')),
    });
    await expect(call()).resolves.toEqual({ ok: false, error: { type, message: 'gone' } });
  });

  it('keeps calls independent: replies may arrive in any order', async () => {
    const resolvers: Record<string, (v: unknown) => void> = {};
    setTransport((cmd) => new Promise((resolve) => (resolvers[cmd] = resolve)));
    const slow = aiModelsPath();
    const fast = aiLoadTagVocab();
    resolvers.ai_load_tag_vocab?.(['cat']);
    await expect(fast).resolves.toEqual(['cat']);
    resolvers.ai_models_path?.('/models');
    await expect(slow).resolves.toBe('/models');
  });

  it('turns a transport that throws at once into a rejection', async () => {
    setTransport(() => {
      throw new Error('no channel');
    });
    await expect(invoke('trash_file', { path: '/x' })).rejects.toBe('no channel');
  });
});

describe('event listeners', () => {
  const emit = (name: string, payload: unknown) =>
    (globalThis as unknown as { __korvoEvent: (n: string, p: unknown) => boolean }).__korvoEvent(
      name,
      payload,
    );

  it('tell the native side whether a listener took the event', async () => {
    expect(emit('fs://change', 1)).toBe(false);
    const off = await onFsChange(() => {});
    expect(emit('fs://change', 2)).toBe(true);
    off();
    expect(emit('fs://change', 3)).toBe(false);
  });

  it('deliver each event to the listeners of its name until unlistened', async () => {
    const changes: unknown[] = [];
    const errors: unknown[] = [];
    const progress: unknown[] = [];
    const offChange = await onFsChange((e) => changes.push(e));
    const offError = await onFsWatchError((e) => errors.push(e));
    const offProgress = await onAiDownloadProgress((e) => progress.push(e));

    const change = { watcherId: '/r', kind: 'create', paths: ['/r/a.jpg'] };
    const failure = { watcherId: '/r', message: 'overflow' };
    const step = { url: 'u', bytesDownloaded: 1, totalBytes: 2, phase: 'downloading' };
    emit('fs://change', change);
    emit('fs://watch-error', failure);
    emit('ai://download-progress', step);
    emit('fs://unknown', {});
    expect(changes).toEqual([change]);
    expect(errors).toEqual([failure]);
    expect(progress).toEqual([step]);

    offChange();
    offChange();
    emit('fs://change', change);
    expect(changes).toHaveLength(1);
    offError();
    offProgress();
  });

  it('keep the same handler registered twice as two subscriptions', async () => {
    const seen: unknown[] = [];
    const handler = (e: unknown) => seen.push(e);
    const off1 = await onFsChange(handler);
    const off2 = await onFsChange(handler);
    emit('fs://change', 1);
    expect(seen).toEqual([1, 1]);
    off1();
    emit('fs://change', 2);
    expect(seen).toEqual([1, 1, 2]);
    off2();
  });

  it('go on with the other listeners when one throws or unlistens another', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    let offC: () => void = () => {};
    const offA = await onFsWatchError(() => {
      seen.push('a');
      throw new Error('handler bug');
    });
    const offB = await onFsWatchError(() => {
      seen.push('b');
      offC();
    });
    offC = await onFsWatchError(() => seen.push('c'));
    emit('fs://watch-error', {});
    expect(seen).toEqual(['a', 'b']);
    expect(spy).toHaveBeenCalled();
    offA();
    offB();
    spy.mockRestore();
  });
});

describe('webview transport', () => {
  let post: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    post = vi.fn();
    (globalThis as Record<string, unknown>).__korvoIpc = post;
  });
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).__korvoIpc;
  });

  it('posts the command and its arguments and resolves with the value', async () => {
    post.mockResolvedValue({ ok: true, value: [[1]] });
    await expect(dbSelect('SELECT 1')).resolves.toEqual([[1]]);
    expect(post).toHaveBeenCalledWith('db_select', { sql: 'SELECT 1', params: [] });
  });

  it('posts shell plugin operations on the same channel', async () => {
    post.mockResolvedValue({ ok: true, value: [] });
    await invoke('plugin:fs|read_dir', { path: '/x' });
    expect(post).toHaveBeenCalledWith('plugin:fs|read_dir', { path: '/x' });
  });

  it.each([
    [
      'an error reply',
      () => Promise.resolve({ ok: false, error: 'Lock error: poisoned' }),
      'Lock error: poisoned',
    ],
    ['a rejected post', () => Promise.reject(new Error('handler gone')), 'handler gone'],
    ['a malformed reply', () => Promise.resolve('what'), 'Malformed reply to db_select'],
    ['an empty reply', () => Promise.resolve(undefined), 'Malformed reply to db_select'],
  ])('rejects with a plain text for %s', async (_name, reply, text) => {
    post.mockImplementation(reply);
    await expect(dbSelect('SELECT 1')).rejects.toBe(text);
  });

  it('rejects when the window has no channel', async () => {
    delete (globalThis as Record<string, unknown>).__korvoIpc;
    await expect(aiModelsPath()).rejects.toBe('IPC is not available in this window');
  });
});

describe('byte conversions', () => {
  it('float32ToBytes writes little-endian singles', () => {
    expect([...float32ToBytes([1.0])]).toEqual([0, 0, 128, 63]);
    expect([...float32ToBytes([-2.5, 0])]).toEqual([0, 0, 32, 192, 0, 0, 0, 0]);
    expect(float32ToBytes([])).toHaveLength(0);
    // Rounded to single precision.
    expect(bytesToFloat32(float32ToBytes([0.1]))[0]).toBe(Math.fround(0.1));
  });

  it('bytesToFloat32 reads them back in order', () => {
    const values = [1, -0.5, 3.25, 1e-8, -1e20];
    expect(bytesToFloat32(float32ToBytes(values))).toEqual(values.map(Math.fround));
    expect(bytesToFloat32([0, 0, 128, 63])).toEqual([1]);
  });

  it('blobParam writes two lowercase hex digits per byte', () => {
    expect(blobParam([0, 171, 16])).toEqual({ __hex: '00ab10' });
    expect(blobParam(new Uint8Array())).toEqual({ __hex: '' });
    expect(blobParam(float32ToBytes([1.0]))).toEqual({ __hex: '0000803f' });
    expect(blobParam(Uint8Array.from({ length: 256 }, (_, i) => i)).__hex).toMatch(
      /^(?:[0-9a-f]{2}){256}$/,
    );
  });
});
