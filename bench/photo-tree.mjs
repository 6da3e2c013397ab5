// The generated photo tree the folder benchmarks share: small JPEGs with EXIF in album folders
// under year folders, from a seeded generator, so every run and every benchmark measures the
// same tree. The EXIF writer is the front end's test fixture, which the caller loads through
// Vite and hands in.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

/** The folder benchmarks' tree: 100,000 photos, 100 to an album. */
export const TREE = { files: 100000, perFolder: 100 };

/** A seeded generator of numbers in [0, 1). */
export function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const CAMERAS = [
  ['Canon', 'Canon EOS R5'],
  ['NIKON CORPORATION', 'NIKON Z 6'],
  ['SONY', 'ILCE-7M4'],
  ['Apple', 'iPhone 15 Pro'],
];
export const pad = (n, w = 2) => String(n).padStart(w, '0');

/** The bytes of one photo drawn from `next`; `extra` bytes more padding give a new size. */
export function photoBytes(jpegWithExif, next, extra = 0, more = {}) {
  const [make, model] = CAMERAS[Math.floor(next() * CAMERAS.length)];
  const day = 1 + Math.floor(next() * 28);
  return jpegWithExif({
    make,
    model,
    dateTimeOriginal: `2023:${pad(1 + Math.floor(next() * 12))}:${pad(day)} 12:${pad(Math.floor(next() * 60))}:00`,
    offsetTimeOriginal: '+01:00',
    width: 4000,
    height: 3000,
    latitude: 40 + next() * 10,
    longitude: next() * 20,
    padding: 200 + Math.floor(next() * 800) + extra,
    ...more,
  });
}

/**
 * Writes `files` photos under `root`, `perFolder` to an album, the albums in year folders of
 * about the square root of the album count. Answers the file paths in creation order, the
 * number of folders and the time it took.
 */
export function makePhotoTree(jpegWithExif, root, { files: count, perFolder }) {
  const albums = Math.ceil(count / perFolder);
  const branching = Math.ceil(Math.sqrt(albums));
  const next = random(7);
  const files = [];
  const started = performance.now();
  for (let f = 0; f < albums; f++) {
    const dir = join(root, `${2000 + Math.floor(f / branching)}`, `album-${pad(f % branching, 3)}`);
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < perFolder && files.length < count; i++) {
      const path = join(dir, `IMG_${pad(files.length, 6)}.jpg`);
      writeFileSync(path, photoBytes(jpegWithExif, next));
      files.push(path);
    }
  }
  return {
    files,
    albums,
    folders: albums + Math.ceil(albums / branching),
    ms: performance.now() - started,
  };
}
