/** Vector helpers of the faces store. */

/**
 * The `face_embeddings` row id of a face: a 31-multiplier hash over the id's UTF-16 code units,
 * wrapped to signed 32 bits; its absolute value plus one, so never 0.
 */
export function faceIdToRowid(faceId: string): number {
  let h = 0;
  for (let i = 0; i < faceId.length; i++) h = (Math.imul(h, 31) + faceId.charCodeAt(i)) | 0;
  return Math.abs(h) + 1;
}
