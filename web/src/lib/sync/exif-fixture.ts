/**
 * Small JPEG files with an EXIF block, for sync tests and the sync benchmark: SOI, an APP1
 * segment holding a little-endian TIFF structure (IFD0, its Exif and GPS directories), an
 * optional comment segment to vary the size, EOI. No picture data unless one is given.
 */

export interface ExifFields {
  make?: string;
  model?: string;
  /** "YYYY:MM:DD HH:MM:SS", as cameras write it. */
  dateTimeOriginal?: string;
  /** "+09:00". */
  offsetTimeOriginal?: string;
  width?: number;
  height?: number;
  /** Degrees; the reference letter follows the sign. */
  latitude?: number;
  longitude?: number;
  /** Extra bytes in a comment segment. */
  padding?: number;
  /** The EXIF orientation, 1 to 8. */
  orientation?: number;
  /** A JPEG file whose picture (its segments after SOI) follows the metadata, in place of EOI. */
  picture?: Uint8Array;
}

const ASCII = 2;
const SHORT = 3;
const LONG = 4;
const RATIONAL = 5;
const TYPE_SIZE: Record<number, number> = { [ASCII]: 1, [SHORT]: 2, [LONG]: 4, [RATIONAL]: 8 };

interface Entry {
  tag: number;
  type: number;
  /** ASCII: the bytes with the closing zero; SHORT and LONG: values; RATIONAL: n, d pairs. */
  values: number[];
}

const ascii = (tag: number, text: string): Entry => ({
  tag,
  type: ASCII,
  values: [...new TextEncoder().encode(text), 0],
});

function count(e: Entry): number {
  return e.type === RATIONAL ? e.values.length / 2 : e.values.length;
}

function byteLength(e: Entry): number {
  return count(e) * (TYPE_SIZE[e.type] as number);
}

function ifdSize(entries: Entry[]): number {
  let size = 2 + 12 * entries.length + 4;
  for (const e of entries) if (byteLength(e) > 4) size += (byteLength(e) + 1) & ~1;
  return size;
}

function writeValues(view: DataView, at: number, e: Entry): void {
  e.values.forEach((v, i) => {
    if (e.type === ASCII) view.setUint8(at + i, v);
    else if (e.type === SHORT) view.setUint16(at + 2 * i, v, true);
    else view.setUint32(at + 4 * i, v, true);
  });
}

function writeIfd(view: DataView, offset: number, entries: Entry[]): void {
  const sorted = [...entries].sort((a, b) => a.tag - b.tag);
  view.setUint16(offset, sorted.length, true);
  let data = offset + 2 + 12 * sorted.length + 4;
  sorted.forEach((e, i) => {
    const at = offset + 2 + 12 * i;
    view.setUint16(at, e.tag, true);
    view.setUint16(at + 2, e.type, true);
    view.setUint32(at + 4, count(e), true);
    if (byteLength(e) <= 4) writeValues(view, at + 8, e);
    else {
      view.setUint32(at + 8, data, true);
      writeValues(view, data, e);
      data += (byteLength(e) + 1) & ~1;
    }
  });
  view.setUint32(offset + 2 + 12 * sorted.length, 0, true);
}

/** Degrees as three rationals (degrees, minutes, seconds in hundredths). */
function dms(value: number): number[] {
  const abs = Math.abs(value);
  const degrees = Math.floor(abs);
  const minutes = Math.floor((abs - degrees) * 60);
  const seconds = Math.round(((abs - degrees) * 60 - minutes) * 60 * 100);
  return [degrees, 1, minutes, 1, seconds, 100];
}

function tiff(fields: ExifFields): Uint8Array {
  const ifd0: Entry[] = [];
  const exif: Entry[] = [];
  const gps: Entry[] = [];
  if (fields.make !== undefined) ifd0.push(ascii(271, fields.make));
  if (fields.model !== undefined) ifd0.push(ascii(272, fields.model));
  if (fields.orientation !== undefined)
    ifd0.push({ tag: 274, type: SHORT, values: [fields.orientation] });
  if (fields.dateTimeOriginal !== undefined) exif.push(ascii(36867, fields.dateTimeOriginal));
  if (fields.offsetTimeOriginal !== undefined) exif.push(ascii(36881, fields.offsetTimeOriginal));
  if (fields.width !== undefined) exif.push({ tag: 40962, type: LONG, values: [fields.width] });
  if (fields.height !== undefined) exif.push({ tag: 40963, type: LONG, values: [fields.height] });
  if (fields.latitude !== undefined) {
    gps.push(ascii(1, fields.latitude < 0 ? 'S' : 'N'));
    gps.push({ tag: 2, type: RATIONAL, values: dms(fields.latitude) });
  }
  if (fields.longitude !== undefined) {
    gps.push(ascii(3, fields.longitude < 0 ? 'W' : 'E'));
    gps.push({ tag: 4, type: RATIONAL, values: dms(fields.longitude) });
  }
  const exifPointer: Entry = { tag: 34665, type: LONG, values: [0] };
  const gpsPointer: Entry = { tag: 34853, type: LONG, values: [0] };
  if (exif.length) ifd0.push(exifPointer);
  if (gps.length) ifd0.push(gpsPointer);

  const ifd0At = 8;
  const exifAt = ifd0At + ifdSize(ifd0);
  const gpsAt = exifAt + (exif.length ? ifdSize(exif) : 0);
  exifPointer.values = [exifAt];
  gpsPointer.values = [gpsAt];
  const size = gpsAt + (gps.length ? ifdSize(gps) : 0);

  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  bytes.set([0x49, 0x49, 0x2a, 0x00]);
  view.setUint32(4, ifd0At, true);
  writeIfd(view, ifd0At, ifd0);
  if (exif.length) writeIfd(view, exifAt, exif);
  if (gps.length) writeIfd(view, gpsAt, gps);
  return bytes;
}

function segment(marker: number, body: Uint8Array): Uint8Array {
  const out = new Uint8Array(4 + body.length);
  out.set([0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 0xff]);
  out.set(body, 4);
  return out;
}

/** A JPEG file's bytes with the given EXIF fields. */
export function jpegWithExif(fields: ExifFields = {}): Uint8Array {
  const header = new TextEncoder().encode('Exif\0\0');
  const block = tiff(fields);
  const app1 = new Uint8Array(header.length + block.length);
  app1.set(header);
  app1.set(block, header.length);
  const parts = [new Uint8Array([0xff, 0xd8]), segment(0xe1, app1)];
  let padding = fields.padding ?? 0;
  while (padding > 0) {
    const n = Math.min(padding, 65533);
    parts.push(segment(0xfe, new Uint8Array(n).fill(0x20)));
    padding -= n;
  }
  parts.push(fields.picture ? fields.picture.subarray(2) : new Uint8Array([0xff, 0xd9]));
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
