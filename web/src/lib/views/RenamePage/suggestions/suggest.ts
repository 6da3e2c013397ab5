import { join, splitFilename } from '@korvo/core';
import type { CameraInfo, RenamableItem } from '../cameras';
import { suggestDate, type RenameTarget } from './date';
import { removeMachineTokens } from './tokens';

export interface SuggestContext {
  template: string;
  cleanup: boolean;
  target: RenameTarget;
}

/**
 * The suggested name of one photo: the corrected date, a blank and the (cleaned) old stem,
 * then the old extension as it is. Undefined when nothing would be left before the extension:
 * such a name begins with "." and the library would treat the photo as hidden.
 */
export function suggest(
  item: RenamableItem,
  camera: Pick<CameraInfo, 'originalOffset' | 'clockDelta'>,
  context: SuggestContext,
): string | undefined {
  let [stem, extension] = splitFilename(item.filename);
  if (context.cleanup) stem = removeMachineTokens(stem);
  if (context.template !== '') {
    const date = suggestDate(item.takenAt, camera, context.target, context.template);
    if (date !== undefined) stem = join([date, stem], ' ');
  }
  return stem === '' ? undefined : stem + extension;
}
