import { describe, expect, it } from 'vitest';
import { clusterByDensity, pickRepresentative, rangeQuery } from './clustering';

/** Unit vectors in the plane at these angles (radians); cosine distance is 1 − cos(Δ). */
const at = (...angles: number[]) => angles.map((a) => [Math.cos(a), Math.sin(a)]);

// With epsilon 0.3 two faces are neighbours when their angles differ by at most acos(0.7) ≈ 0.795.
describe('rangeQuery', () => {
  it.each([
    {
      name: 'never the face itself, in increasing order',
      v: at(0, 0.5, 2, -0.5, 0),
      i: 0,
      eps: 0.3,
      want: [1, 3, 4],
    },
    {
      name: 'a distance of exactly epsilon counts',
      v: [
        [1, 0],
        [0, 1],
        [-1, 0],
      ],
      i: 0,
      eps: 1,
      want: [1],
    },
    {
      name: 'a zero vector is at distance 1',
      v: [
        [1, 0],
        [0, 0],
      ],
      i: 1,
      eps: 0.99,
      want: [],
    },
    { name: 'a lone face has none', v: at(0), i: 0, eps: 2, want: [] },
  ])('$name', ({ v, i, eps, want }) => {
    expect(rangeQuery(v, i, eps)).toEqual(want);
  });
});

describe('clusterByDensity', () => {
  it.each([
    {
      name: 'three faces within epsilon make one cluster; two alone make none',
      v: at(0, 0.3, 0.6, 3, 3.3),
      minPoints: 2,
      want: [0, 0, 0, -1, -1],
    },
    {
      // G (0.4) is a core face reaching D (1.15); D has too few neighbours, so E (1.9) stays out.
      name: 'a border face joins but is not expanded',
      v: at(0, 0.2, -0.2, 0.4, 1.15, 1.9),
      minPoints: 3,
      want: [0, 0, 0, 0, 0, -1],
    },
    {
      name: 'a face labelled noise first joins a later core face as a border face',
      v: at(1.0, 0.3, 0, -0.3),
      minPoints: 2,
      want: [0, 0, 0, 0],
    },
    {
      name: 'clusters are numbered in order of creation',
      v: at(3, 0, 3.2, 0.1, 3.1, 0.2),
      minPoints: 2,
      want: [0, 1, 0, 1, 0, 1],
    },
    {
      name: 'minPoints 1: a pair is a cluster, a face without neighbour is noise',
      v: at(0, 0.5, 3),
      minPoints: 1,
      want: [0, 0, -1],
    },
    { name: 'no faces', v: [], minPoints: 2, want: [] },
  ])('$name', ({ v, minPoints, want }) => {
    expect(clusterByDensity(v, 0.3, minPoints)).toEqual(want);
  });

  // The walk exactly as specified: neighbours recomputed from scratch, seeds searched linearly.
  function specified(v: number[][], eps: number, minPoints: number): number[] {
    const labels = new Array<number>(v.length).fill(-2);
    let c = 0;
    for (let i = 0; i < v.length; i++) {
      if (labels[i] !== -2) continue;
      const n = rangeQuery(v, i, eps);
      if (n.length < minPoints) {
        labels[i] = -1;
        continue;
      }
      labels[i] = c;
      const seeds = [...n];
      for (let j = 0; j < seeds.length; j++) {
        const q = seeds[j]!;
        if (labels[q] === -1) labels[q] = c;
        if (labels[q] !== -2) continue;
        labels[q] = c;
        const found = rangeQuery(v, q, eps);
        if (found.length >= minPoints) for (const r of found) if (!seeds.includes(r)) seeds.push(r);
      }
      c++;
    }
    return labels;
  }

  it('labels random groups exactly as the specified walk does', () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) * 2 - 1;
    for (const [eps, minPoints] of [
      [0.3, 2],
      [0.15, 1],
      [0.5, 4],
    ] as const) {
      const centres = Array.from({ length: 6 }, () => Array.from({ length: 8 }, random));
      const v = Array.from({ length: 150 }, (_, k) =>
        (centres[k % 6] as number[]).map((x) => x + random() * 0.35),
      );
      expect(clusterByDensity(v, eps, minPoints)).toEqual(specified(v, eps, minPoints));
    }
  });
});

describe('pickRepresentative', () => {
  const faces = (sizes: number[]) => sizes.map((s) => ({ bboxW: s, bboxH: s }));
  it.each([
    { name: 'one face, no centroid needed', idx: [2], v: at(0, 0, 0), sizes: [0, 0, 0], want: 2 },
    {
      name: 'nearest the centroid',
      idx: [0, 1, 2],
      v: at(0, 0.3, 0.6),
      sizes: [0.1, 0.1, 0.1],
      want: 1,
    },
    {
      name: 'size outweighs a little distance',
      idx: [0, 1, 2],
      v: at(0, 0.3, 0.6),
      sizes: [0.3, 0.1, 0.1],
      want: 0,
    },
    {
      name: 'equal scores keep the earlier face',
      idx: [3, 1],
      v: [
        [0, 0],
        [1, -1],
        [0, 0],
        [1, 1],
      ],
      sizes: [0.1, 0.1, 0.1, 0.1],
      want: 3,
    },
  ])('$name', ({ idx, v, sizes, want }) => {
    expect(pickRepresentative(idx, faces(sizes), v)).toBe(want);
  });
});
