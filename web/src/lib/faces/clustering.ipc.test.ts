// clusterFaces against a real library (korvo-ipc, real migrations, sqlite-vec).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestLibrary, type TestLibrary } from '$lib/search/testing';
import { aiClusterFaces, blobParam, float32ToBytes } from '$lib/bridge';
import { clusterByDensity, clusterFaces } from './clustering';
import { cosineDistance } from './embedding';
import {
  addFaces,
  addPeople,
  assignments,
  clearFacesAndPeople,
  faceVector,
  peopleRows,
  type FaceRow,
} from './fixture';

const lib = await openTestLibrary();

describe.skipIf(!lib)('clusterFaces', () => {
  const library = lib as TestLibrary;
  beforeAll(() => library.add([{ path: '/p/1.jpg' }]));
  afterAll(() => library.close());
  beforeEach(clearFacesAndPeople);

  const face = (id: string, angle: number, extra: Partial<FaceRow> = {}): FaceRow => ({
    id,
    photo: '/p/1.jpg',
    embedding: faceVector(angle),
    ...extra,
  });

  // Five people before the run, one of them without faces; then, in insertion order, u0
  // (noise when first visited, later reached by the second core), a group u1-u3, a group
  // u4-u6 that reaches u0, a lone u7 and a face u8 too small to take part.
  async function library5() {
    await addPeople(
      ['a', 'b', 'c', 'd', 'orphan'].map((id, k) => ({ id, name: `Person ${k + 1}` })),
    );
    await addFaces(['a', 'b', 'c', 'd'].map((p) => face(`k-${p}`, 1.5, { person: p })));
    await addFaces([
      face('u0', 1.0),
      face('u1', 3.0),
      face('u2', 3.2),
      face('u3', 3.1),
      face('u4', 0.3),
      face('u5', 0),
      face('u6', -0.3),
      face('u7', 5.0),
      face('u8', 3.05, { box: [0.5, 0.5, 0.05, 0.058] }),
      face('ignored', 3.1, { ignored: true }),
    ]);
  }

  function groupsOf(
    a: Record<string, string | null>,
    people: Record<string, [string, number, number, string | null]>,
  ) {
    const byName: Record<
      string,
      { faces: string[]; representative: string | null; named: number }
    > = {};
    for (const [id, [name, named, , representative]] of Object.entries(people)) {
      const faces = Object.keys(a)
        .filter((f) => a[f] === id && f.startsWith('u'))
        .sort();
      if (faces.length > 0) byName[name] = { faces, representative, named };
    }
    return byName;
  }

  const expected = {
    'Person 6': { faces: ['u0', 'u4', 'u5', 'u6'], representative: 'u4', named: 0 },
    'Person 7': { faces: ['u1', 'u2', 'u3'], representative: 'u3', named: 0 },
  };

  it('groups by the lowest member, numbers on from the rows, and removes orphans', async () => {
    await library5();
    const log = vi.spyOn(console, 'log');
    await clusterFaces();
    const a = await assignments();
    const people = await peopleRows();
    expect(groupsOf(a, people)).toEqual(expected);
    expect(people.orphan).toBeUndefined();
    expect([a.u7, a.u8, a.ignored]).toEqual([null, null, null]);
    expect(log.mock.calls.map((c) => c[0])).toEqual(
      expect.arrayContaining([
        '[clustering] 8 faces → 2 clusters, 1 singletons, 1 too small (epsilon=0.3, minSize=0.003)',
        '[clustering] Removed 1 orphan people',
      ]),
    );
    log.mockRestore();
  });

  it('two overlapping runs give one set of groups', async () => {
    await library5();
    await Promise.all([clusterFaces(), clusterFaces()]);
    const people = await peopleRows();
    expect(groupsOf(await assignments(), people)).toEqual(expected);
    expect(Object.keys(people)).toHaveLength(6);
  });

  it('below minPoints nothing is written, not even the orphan clean-up', async () => {
    await addPeople([{ id: 'orphan', name: 'Person 1' }]);
    await addFaces([face('u0', 0), face('u1', 0.1, { box: [0, 0, 0.05, 0.058] })]);
    const log = vi.spyOn(console, 'log');
    await clusterFaces();
    expect(log).toHaveBeenCalledWith('[clustering] Only 1 unassigned faces, skipping (need 2)');
    log.mockRestore();
    expect(await peopleRows()).toEqual({ orphan: ['Person 1', 0, 0, null] });
    // Two faces pass the size filter but make no core face: no group, the orphan goes.
    await addFaces([face('u2', 0.2)]);
    await clusterFaces();
    expect(await assignments()).toEqual({ u0: null, u1: null, u2: null });
    expect(await peopleRows()).toEqual({});
  });

  it('takes the chosen options', async () => {
    await addFaces([face('u0', 0), face('u1', 0.5)]);
    await clusterFaces({ minPoints: 1, epsilon: 0.2, minFaceSize: 0.01 });
    const a = await assignments();
    expect(a.u0).not.toBeNull();
    expect(a.u1).toBe(a.u0);
  });
});

// The native search behind clusterFaces against the walk of clusterByDensity: same labels, every
// distance decided as cosineDistance decides it, also at exactly epsilon.
describe.skipIf(!lib)('aiClusterFaces', () => {
  let own: TestLibrary | undefined;
  beforeAll(async () => {
    own = await openTestLibrary();
  });
  afterAll(() => own?.close());
  const hexOf = (vectors: readonly number[][]) =>
    vectors.map((v) => blobParam(float32ToBytes(v)).__hex).join('');
  const one = { run: 'r', part: 0, parts: 1 };
  const native = (v: number[][], epsilon: number, minPoints: number) =>
    aiClusterFaces({
      ...one,
      embeddings: hexOf(v),
      dimension: v[0]?.length ?? 1,
      epsilon,
      minPoints,
    });
  // As stored: the vectors are 32-bit floats.
  const stored = (v: number[][]) => v.map((x) => Array.from(Float32Array.from(x)));
  const at = (...angles: number[]) => angles.map((a) => [Math.cos(a), Math.sin(a)]);

  it.each([
    { name: 'one group and two lone faces', v: at(0, 0.3, 0.6, 3, 3.3), eps: 0.3, minPoints: 2 },
    {
      name: 'a border face joins but is not expanded',
      v: at(0, 0.2, -0.2, 0.4, 1.15, 1.9),
      eps: 0.3,
      minPoints: 3,
    },
    { name: 'noise first, a border face later', v: at(1.0, 0.3, 0, -0.3), eps: 0.3, minPoints: 2 },
    {
      name: 'a border face in reach of two clusters joins the first',
      v: at(0.5, 0.8, 0.85, 0.9, 0.95, 1.0, 0, 0.05, 0.1, 0.15, 0.2),
      eps: 0.05,
      minPoints: 3,
    },
    {
      name: 'clusters in order of creation',
      v: at(3, 0, 3.2, 0.1, 3.1, 0.2),
      eps: 0.3,
      minPoints: 2,
    },
    { name: 'minPoints 1', v: at(0, 0.5, 3), eps: 0.3, minPoints: 1 },
    { name: 'minPoints 0: every face a core face', v: at(0, 2, 4), eps: 0.3, minPoints: 0 },
    {
      name: 'a distance of exactly epsilon counts',
      v: [
        [1, 0],
        [0, 1],
        [-1, 0],
        [0, -1],
      ],
      eps: 1,
      minPoints: 2,
    },
    {
      name: 'zero vectors are at distance 1',
      v: [
        [0, 0],
        [1, 0],
        [0, 0],
        [0, 1],
      ],
      eps: 1,
      minPoints: 2,
    },
    {
      name: 'a component that is not finite makes no neighbour',
      v: [
        [1, 0],
        [Infinity, 0],
        [0.9, 0.1],
        [NaN, 1],
        [0.95, 0.05],
      ],
      eps: 0.3,
      minPoints: 1,
    },
    { name: 'no faces', v: [] as number[][], eps: 0.3, minPoints: 2 },
  ])('$name', async ({ v, eps, minPoints }) => {
    expect(await native(v, eps, minPoints)).toEqual(clusterByDensity(stored(v), eps, minPoints));
  });

  it('decides distances at epsilon to the last bit, in 128 dimensions', async () => {
    let seed = 11;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) * 2 - 1;
    const centres = Array.from({ length: 5 }, () => Array.from({ length: 128 }, random));
    const v = stored(
      Array.from({ length: 300 }, (_, k) =>
        (centres[k % 5] as number[]).map((x) => x + random() * 0.9),
      ),
    );
    // Epsilon at the exact distance of some pairs, and one step of a double to either side.
    const pairs = [
      [0, 5],
      [1, 6],
      [2, 12],
      [3, 4],
    ] as const;
    for (const [i, j] of pairs) {
      const d = cosineDistance(v[i] as number[], v[j] as number[]);
      for (const eps of [d, d * (1 + 2 ** -52), d * (1 - 2 ** -52)])
        for (const minPoints of [1, 2, 4])
          expect(await native(v, eps, minPoints)).toEqual(clusterByDensity(v, eps, minPoints));
    }
  }, 60_000);

  it('gives the walk its labels over many tiles: groups of every size, lone and odd faces', async () => {
    let seed = 5;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) * 2 - 1;
    const around = (centre: number[], spread: number) => centre.map((x) => x + random() * spread);
    const point = () => Array.from({ length: 128 }, random);
    const v: number[][] = [];
    // One group holding a third, groups of 1 to 40, lone faces, zero and non-finite vectors,
    // shuffled so that a face's first neighbours come late in the order.
    const big = point();
    while (v.length < 500) v.push(around(big, 0.5));
    while (v.length < 1300) {
      const centre = point();
      const size = 1 + Math.floor(((random() + 1) / 2) * 40);
      for (let k = 0; k < size; k++) v.push(around(centre, 0.5));
    }
    while (v.length < 1400) v.push(point());
    v.push(new Array<number>(128).fill(0), [NaN, ...point().slice(1)], [Infinity, ...big.slice(1)]);
    for (let i = v.length - 1; i > 0; i--) {
      const j = Math.floor(((random() + 1) / 2) * (i + 1));
      [v[i], v[j]] = [v[j] as number[], v[i] as number[]];
    }
    const faces = stored(v);
    for (const [eps, minPoints] of [
      [0.3, 2],
      [0.3, 1],
      [0.45, 5],
      [0.2, 3],
    ] as const)
      expect(await native(faces, eps, minPoints)).toEqual(clusterByDensity(faces, eps, minPoints));
  }, 120_000);

  it('takes a run in parts, in order, and answers at the last', async () => {
    const v = stored(at(0, 0.3, 0.6, 3, 3.3, 3.1, 5));
    const part = (run: string, k: number, rows: number[][]) =>
      aiClusterFaces({
        run,
        part: k,
        parts: 3,
        embeddings: hexOf(rows),
        dimension: 2,
        epsilon: 0.3,
        minPoints: 2,
      });
    // Two runs interleaved; an empty part is fine.
    expect(await part('a', 0, v.slice(0, 3))).toBeNull();
    expect(await part('b', 0, v.slice(0, 1))).toBeNull();
    expect(await part('a', 1, [])).toBeNull();
    expect(await part('a', 2, v.slice(3))).toEqual(clusterByDensity(v, 0.3, 2));
    // A finished run is gone; a part out of order is refused.
    await expect(part('a', 1, v)).rejects.toMatch(/does not follow/);
    await expect(part('b', 2, v)).rejects.toMatch(/does not follow/);
  });

  it.each([
    { name: 'text that is not hexadecimal', hex: 'zz000000', dimension: 1, part: 0, parts: 1 },
    { name: 'a partial vector', hex: '0000803f0000', dimension: 1, part: 0, parts: 1 },
    {
      name: 'a length that is not whole vectors',
      hex: '0000803f',
      dimension: 2,
      part: 0,
      parts: 1,
    },
    { name: 'dimension 0', hex: '', dimension: 0, part: 0, parts: 1 },
    { name: 'a part beyond the parts', hex: '', dimension: 1, part: 1, parts: 1 },
  ])('refuses $name', async ({ hex, dimension, part, parts }) => {
    await expect(
      aiClusterFaces({
        run: 'x',
        part,
        parts,
        embeddings: hex,
        dimension,
        epsilon: 0.3,
        minPoints: 2,
      }),
    ).rejects.toMatch(/hexadecimal|whole vectors|dimension|does not exist/);
  });
});
