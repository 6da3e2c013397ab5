// clusterFaces against a real library (korvo-ipc, real migrations, sqlite-vec).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestLibrary, type TestLibrary } from '$lib/search/testing';
import { clusterFaces } from './clustering';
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
