import { describe, expect, it, vi } from 'vitest';
import {
  AI_MODELS,
  AI_MODEL_FILES,
  AI_MODELS_TOTAL_SIZE_MB,
  formatModelsSize,
  hfDownloadUrl,
} from './manifest';

describe('the model manifest', () => {
  it('lists the three files in order, with the published digests by default', () => {
    expect(AI_MODEL_FILES.map((f) => [f.modelName, f.localPath, f.hfPath, f.sizeMb])).toEqual([
      ['siglip-visual', 'siglip-visual/model.onnx', 'onnx/vision_model.onnx', 372],
      [
        'face-detection',
        'face-detection/face_detection_yunet_2023mar.onnx',
        'face_detection_yunet_2023mar.onnx',
        0.2,
      ],
      [
        'face-recognition',
        'face-recognition/face_recognition_sface_2021dec.onnx',
        'face_recognition_sface_2021dec.onnx',
        39,
      ],
    ]);
    expect(AI_MODELS.map((m) => m.hfRepo)).toEqual([
      'Xenova/siglip-base-patch16-224',
      'opencv/face_detection_yunet',
      'opencv/face_recognition_sface',
    ]);
    expect(AI_MODEL_FILES.map((f) => f.sha256)).toEqual([
      'f89d41bac7f4d4b87e010a467d93f98689d708916ed22f5a07f96fdfa26f475f',
      '8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4',
      '0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79',
    ]);
  });

  it('sums the sizes and shows them rounded', () => {
    expect(AI_MODELS_TOTAL_SIZE_MB).toBe(411.2);
    expect(formatModelsSize()).toBe('~411 MB');
    expect(formatModelsSize(0.6)).toBe('~1 MB');
  });

  it('downloads the image model from its public export on the hub by default', () => {
    const [model] = AI_MODELS;
    const [file] = model!.files;
    expect(hfDownloadUrl(model!.hfRepo, file!.hfPath)).toBe(
      'https://huggingface.co/Xenova/siglip-base-patch16-224/resolve/main/onnx/vision_model.onnx',
    );
  });

  it('lets the settings name another export of the image model', async () => {
    vi.resetModules();
    vi.doMock('$lib/app/env', async (original) => {
      const env = await original<typeof import('$lib/app/env')>();
      return {
        ...env,
        MODEL_SETTINGS: {
          ...env.MODEL_SETTINGS,
          SIGLIP_REPO_OWNER: 'mirror',
          SIGLIP_SHA256: 'ab'.repeat(32),
        },
      };
    });
    try {
      const { AI_MODELS: models, AI_MODEL_FILES: files } = await import('./manifest');
      expect(models[0]!.hfRepo).toBe('mirror/siglip-base-patch16-224');
      expect(files[0]!.sha256).toBe('ab'.repeat(32));
      // The face models keep their published digests.
      expect(files.slice(1).map((f) => f.sha256)).toEqual(
        AI_MODEL_FILES.slice(1).map((f) => f.sha256),
      );
    } finally {
      vi.doUnmock('$lib/app/env');
      vi.resetModules();
    }
  });

  it('builds download URLs on the hub origin', () => {
    expect(hfDownloadUrl('opencv/face_detection_yunet', 'face_detection_yunet_2023mar.onnx')).toBe(
      'https://huggingface.co/opencv/face_detection_yunet/resolve/main/face_detection_yunet_2023mar.onnx',
    );
    expect(hfDownloadUrl('o/r', 'onnx/m.onnx', 'http://127.0.0.1:8080')).toBe(
      'http://127.0.0.1:8080/o/r/resolve/main/onnx/m.onnx',
    );
  });
});
