import type { CropMode } from '$lib/faces';

/** The margin around the face box for each way of showing a face on a card. */
export const CARD_PADDING: Record<Exclude<CropMode, 'full'>, number> = { face: 0.1, wide: 1.5 };

export type SelectionStyle = 'checkbox' | 'ring';
