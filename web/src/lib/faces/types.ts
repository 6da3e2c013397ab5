/** Record types of the faces and people store; 0/1 flags stay integers as the library holds them. */
export type { FaceBbox } from '$lib/bridge';

/** An unassigned face for clustering; `embedding` is the BLOB as hexadecimal text. */
export interface FaceWithEmbedding {
  id: string;
  personId: string | null;
  embedding: string;
  bboxW: number;
  bboxH: number;
}

/** A face of one photo with its group's name (automatic or not). */
export interface FaceInfo {
  id: string;
  personId: string | null;
  personName: string | null;
  bboxX: number;
  bboxY: number;
  bboxW: number;
  bboxH: number;
}

/** A group; the last six fields belong to its representative face and that face's photo. */
export interface PersonInfo {
  id: string;
  name: string;
  named: number;
  ignored: number;
  representativeFaceId: string | null;
  faceCount: number;
  photoPath: string | null;
  modifiedAt: string | null;
  bboxX: number | null;
  bboxY: number | null;
  bboxW: number | null;
  bboxH: number | null;
}

/** A face of one group, with its photo. */
export interface PersonFaceInfo {
  id: string;
  photoPath: string | null;
  modifiedAt: string | null;
  bboxX: number;
  bboxY: number;
  bboxW: number;
  bboxH: number;
}

/** An ignored face, with its photo. */
export type IgnoredFaceInfo = PersonFaceInfo;

/** How a face is displayed. */
export type CropMode = 'face' | 'wide' | 'full';
