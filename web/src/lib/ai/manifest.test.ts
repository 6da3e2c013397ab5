import { describe, expect, it } from 'vitest';
import {
  AI_MODELS,
  AI_MODEL_FILES,
  AI_MODELS_TOTAL_SIZE_MB,
  formatModelsSize,
  hfDownloadUrl,
} from './manifest';

describe('the model manifest', () => {
  it('lists the three files in order, with the published face-model digests by default', () => {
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
      '/siglip-base-patch16-224', // the owner is a setting this build did not get
      'opencv/face_detection_yunet',
      'opencv/face_recognition_sface',
    ]);
    expect(AI_MODEL_FILES.map((f) => f.sha256)).toEqual([
      '',
      '8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4',
      '0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79',
    ]);
  });

  it('sums the sizes and shows them rounded', () => {
    expect(AI_MODELS_TOTAL_SIZE_MB).toBe(411.2);
    expect(formatModelsSize()).toBe('~411 MB');
    expect(formatModelsSize(0.6)).toBe('~1 MB');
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
