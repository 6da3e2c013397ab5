/** How a face is shown: a tight circle, a circle with a generous margin, or the whole photo. */
export type CropMode = 'face' | 'wide' | 'full';
