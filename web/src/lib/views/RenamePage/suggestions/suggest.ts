import { formatDate, join, splitFilename } from '@korvo/core';
import type { CameraInfo, RenamableItem } from '../cameras';
import { correctedTime } from './date';
import { removeMachineTokens } from './tokens';

export interface SuggestContext {
  template: string;
  cleanup: boolean;
  /** IANA zone the names are written in. */
  targetTimezone: string;
}

// The number a collision gave a name: " (2)" at the end of the stem, or all that clean-up left.
const COLLISION_NUMBER = /(^|\s+)\(\d+\)$/;

/** The stem without the collision number an earlier rename put at its end. */
export function withoutCollisionNumber(stem: string): string {
  return stem.replace(COLLISION_NUMBER, '');
}

/**
 * The suggested name of one photo: the corrected date, a blank and the (cleaned) old stem,
 * then the old extension as it is. Undefined when nothing would be left before the extension:
 * such a name begins with "." and the library would treat the photo as hidden. A name rebuilt
 * around its date drops the number an earlier collision gave it: the new name is numbered
 * afresh, and only when it collides.
 */
export function suggest(
  item: RenamableItem,
  camera: Pick<CameraInfo, 'originalOffset' | 'clockDelta'>,
  context: SuggestContext,
): string | undefined {
  const time =
    context.template === ''
      ? undefined
      : correctedTime(item.takenAt, camera, context.targetTimezone);
  return suggestAt(item, time, context);
}

/** `suggest` with the corrected capture time already worked out (undefined: unreadable). */
export function suggestAt(
  item: RenamableItem,
  time: number | undefined,
  context: SuggestContext,
): string | undefined {
  let [stem, extension] = splitFilename(item.filename);
  if (context.cleanup) stem = removeMachineTokens(stem);
  if (context.template !== '' && time !== undefined) {
    if (context.cleanup) stem = withoutCollisionNumber(stem);
    stem = join([formatDate(time, context.template), stem], ' ');
  }
  return stem === '' ? undefined : stem + extension;
}
