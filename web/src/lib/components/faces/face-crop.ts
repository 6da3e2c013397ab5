/** Where a face's picture goes so that the padded face fills a round container. */

/** A face box in fractions of the photo's width and height. */
export interface FaceBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Absolute placement of the picture, each value a percentage of the container's side. */
export interface CropPlacement {
  width: number;
  height: number;
  left: number;
  top: number;
}

type Maybe = number | null | undefined;

/** The box of the four values, or none when one is missing or the box has no area. */
export function faceBox(x: Maybe, y: Maybe, w: Maybe, h: Maybe): FaceBox | undefined {
  if (x == null || y == null || w == null || h == null) return undefined;
  // A zero-sized box would scale the picture without bound.
  if (!(w > 0) || !(h > 0)) return undefined;
  return { x, y, w, h };
}

/**
 * The padded region, kept inside the photo, scaled so that it covers the container in both
 * directions and centred on it. None while the natural size is unknown or the region is empty.
 */
export function cropPlacement(
  box: FaceBox,
  padding: number,
  naturalWidth: number,
  naturalHeight: number,
): CropPlacement | undefined {
  if (!(naturalWidth > 0) || !(naturalHeight > 0)) return undefined;
  const cx = Math.max(0, box.x - box.w * padding);
  const cy = Math.max(0, box.y - box.h * padding);
  const cw = Math.min(1 - cx, box.w * (1 + 2 * padding));
  const ch = Math.min(1 - cy, box.h * (1 + 2 * padding));
  if (!(cw > 0) || !(ch > 0)) return undefined;
  const k = Math.max(1 / (cw * naturalWidth), 1 / (ch * naturalHeight));
  return {
    width: k * naturalWidth * 100,
    height: k * naturalHeight * 100,
    left: 50 - (cx + cw / 2) * naturalWidth * k * 100,
    top: 50 - (cy + ch / 2) * naturalHeight * k * 100,
  };
}

export function placementStyle(p: CropPlacement): string {
  return `width: ${p.width}%; height: ${p.height}%; left: ${p.left}%; top: ${p.top}%;`;
}
