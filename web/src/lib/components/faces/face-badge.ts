import type { FaceInfo } from '$lib/faces';

/** Which look a face badge takes: the first case that applies. */
export type BadgeCase = 'editing' | 'processing' | 'named' | 'identify';

export function badgeCase(
  face: FaceInfo,
  editing: boolean,
  pipelineProcessing: boolean,
  searchHref: string | undefined,
): BadgeCase {
  if (editing) return 'editing';
  if (!face.personName && pipelineProcessing) return 'processing';
  if (face.personName && face.personId && searchHref) return 'named';
  return 'identify';
}
