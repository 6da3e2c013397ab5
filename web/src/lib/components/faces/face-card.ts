import type { CropMode, PersonInfo } from '$lib/faces';

/** The margin around the face box for each way of showing a face on a card. */
export const CARD_PADDING: Record<Exclude<CropMode, 'full'>, number> = { face: 0.1, wide: 1.5 };

export type SelectionStyle = 'checkbox' | 'ring';

/** The photo and face box of a face or group record, as a card takes them. */
export type FacePicture = Pick<
  PersonInfo,
  'photoPath' | 'modifiedAt' | 'bboxX' | 'bboxY' | 'bboxW' | 'bboxH'
>;

export function facePicture(record: FacePicture): FacePicture {
  const { photoPath, modifiedAt, bboxX, bboxY, bboxW, bboxH } = record;
  return { photoPath, modifiedAt, bboxX, bboxY, bboxW, bboxH };
}
