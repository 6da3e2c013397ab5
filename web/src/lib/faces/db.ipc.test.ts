// The faces and people store against a real library (korvo-ipc, real migrations, sqlite-vec).
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setTransport, type Transport } from '$lib/bridge';
import { query } from '$lib/db/client';
import { openTestLibrary, type TestLibrary } from '$lib/search/testing';
import {
  deduplicateFaces,
  deleteOrphanPeople,
  ignoreFaces,
  mergePeople,
  moveFacesToPerson,
  nameGroup,
  nextPersonNumber,
  queryFacesForPerson,
  queryFacesForPhoto,
  queryIgnoredFaces,
  queryPeople,
  queryPeopleNames,
  queryPersonName,
  recalcRepresentativeFace,
  ungroupUnnamedPeople,
} from './db';
import { faceIdToRowid } from './embedding';
import {
  addFaces,
  addPeople,
  assignments,
  clearFacesAndPeople,
  faceVector,
  peopleRows,
} from './fixture';

const lib = await openTestLibrary();

describe.skipIf(!lib)('faces and people store', () => {
  const library = lib as TestLibrary;
  beforeAll(() => library.add([{ path: '/p/1.jpg' }, { path: '/p/2.jpg' }, { path: '/p/3.jpg' }]));
  afterAll(() => library.close());
  beforeEach(clearFacesAndPeople);

  describe('nameGroup', () => {
    // Face f's group, the groups present, the name given → the group bearing it, the rows after.
    it.each([
      {
        row: 'an automatic group joins the user-named group of that name, whatever its case',
        faces: [
          { id: 'f', photo: '/p/1.jpg', person: 'auto' },
          { id: 'g', photo: '/p/2.jpg', person: 'auto' },
          { id: 'h', photo: '/p/3.jpg', person: 'anna' },
        ],
        people: [
          { id: 'auto', name: 'Person 1' },
          { id: 'anna', name: 'anna', named: true },
        ],
        name: 'Anna',
        result: 'anna',
        after: { f: 'anna', g: 'anna', h: 'anna' },
        rows: { anna: ['anna', 1, 0, null] },
      },
      {
        row: 'an ungrouped face joins the existing named group',
        faces: [{ id: 'f', photo: '/p/1.jpg' }],
        people: [{ id: 'anna', name: 'Anna', named: true }],
        name: 'ANNA',
        result: 'anna',
        after: { f: 'anna' },
        rows: { anna: ['Anna', 1, 0, null] },
      },
      {
        row: 'the target group itself stays as it is',
        faces: [{ id: 'f', photo: '/p/1.jpg', person: 'anna' }],
        people: [{ id: 'anna', name: 'Anna', named: true, representative: 'f' }],
        name: 'anna',
        result: 'anna',
        after: { f: 'anna' },
        rows: { anna: ['Anna', 1, 0, 'f'] },
      },
      {
        row: 'an automatic group takes its own automatic name as a user name',
        faces: [{ id: 'f', photo: '/p/1.jpg', person: 'p3' }],
        people: [{ id: 'p3', name: 'Person 3' }],
        name: 'Person 3',
        result: 'p3',
        after: { f: 'p3' },
        rows: { p3: ['Person 3', 1, 0, null] },
      },
      {
        row: 'an automatic name alone is no target: the group is renamed, not merged',
        faces: [
          { id: 'f', photo: '/p/1.jpg', person: 'p1' },
          { id: 'g', photo: '/p/2.jpg', person: 'p2' },
        ],
        people: [
          { id: 'p1', name: 'Person 1' },
          { id: 'p2', name: 'Bob' },
        ],
        name: 'Bob',
        result: 'p1',
        after: { f: 'p1', g: 'p2' },
        rows: { p1: ['Bob', 1, 0, null], p2: ['Bob', 0, 0, null] },
      },
    ])('$row', async ({ faces, people, name, result, after, rows }) => {
      await addPeople(people);
      await addFaces(faces);
      expect(await nameGroup('f', name)).toBe(result);
      expect(await assignments()).toEqual(after);
      expect(await peopleRows()).toEqual(rows);
    });

    it('an ungrouped face with a new name makes a user-named group it represents', async () => {
      await addFaces([{ id: 'f', photo: '/p/1.jpg' }]);
      const id = await nameGroup('f', 'Carla');
      expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(await assignments()).toEqual({ f: id });
      expect(await peopleRows()).toEqual({ [id]: ['Carla', 1, 0, 'f'] });
      expect(await queryPersonName(id)).toBe('Carla');
      expect(await queryPersonName('nobody')).toBeUndefined();
    });

    it('an orphan clean-up started while it runs cannot delete the group it creates', async () => {
      await addFaces([{ id: 'f', photo: '/p/1.jpg' }]);
      // Start the clean-up at the worst moment: the new group's row exists, and the face is
      // not yet assigned to it.
      let cleanup: Promise<number> | undefined;
      const inner: Transport = setTransport(async (cmd, args) => {
        const reply = await inner(cmd, args);
        if (!cleanup && String(args.sql).startsWith('INSERT INTO people'))
          cleanup = deleteOrphanPeople();
        return reply;
      });
      try {
        const id = await nameGroup('f', 'Dora');
        expect(await cleanup).toBe(0);
        expect(await assignments()).toEqual({ f: id });
        expect(await peopleRows()).toEqual({ [id]: ['Dora', 1, 0, 'f'] });
      } finally {
        setTransport(inner);
      }
    });
  });

  it('nextPersonNumber counts rows, so a deleted group number is given again', async () => {
    expect(await nextPersonNumber()).toBe(1);
    await addPeople([1, 2, 3].map((n) => ({ id: `p${n}`, name: `Person ${n}` })));
    expect(await nextPersonNumber()).toBe(4);
    expect(await deleteOrphanPeople()).toBe(3);
    await addPeople([1, 2].map((n) => ({ id: `p${n}`, name: `Person ${n}` })));
    expect(await nextPersonNumber()).toBe(3);
  });

  it('identical boxes of one photo: listed once, and the later one removed with its vector', async () => {
    await addPeople([{ id: 'a', name: 'Ann', named: true }]);
    await addFaces([
      { id: 'f1', photo: '/p/1.jpg', embedding: faceVector(0) },
      { id: 'f2', photo: '/p/1.jpg', embedding: faceVector(0.1), person: 'a' },
      { id: 'f3', photo: '/p/1.jpg', box: [0.5, 0.5, 0.1, 0.1], embedding: faceVector(0.2) },
      { id: 'f4', photo: '/p/2.jpg', embedding: faceVector(0.3) },
    ]);
    expect((await queryFacesForPhoto('/p/1.jpg')).map((f) => f.id)).toEqual(['f1', 'f3']);
    expect(await deduplicateFaces()).toBe(1);
    expect(Object.keys(await assignments())).toEqual(['f1', 'f3', 'f4']);
    const vectors = await query<{ rowid: number }>(
      'SELECT rowid FROM face_embeddings',
      [],
      ['rowid'],
    );
    expect(vectors.map((r) => r.rowid).sort()).toEqual(
      ['f1', 'f3', 'f4'].map(faceIdToRowid).sort(),
    );
    expect(await deduplicateFaces()).toBe(0);
  });

  it('reads people with counts and representative, faces largest first, names by case', async () => {
    await addPeople([
      { id: 'a', name: 'bea', named: true, representative: 'f2' },
      { id: 'b', name: 'Person 1', representative: 'gone' },
      { id: 'c', name: 'Al', named: true },
      { id: 'd', name: 'ignored', named: true, ignored: true },
    ]);
    await addFaces([
      { id: 'f1', photo: '/p/1.jpg', person: 'a', box: [0, 0, 0.1, 0.1] },
      { id: 'f2', photo: '/p/2.jpg', person: 'a', box: [0.2, 0.3, 0.4, 0.5] },
      { id: 'f3', photo: '/p/3.jpg', person: 'b' },
      { id: 'f4', photo: '/p/3.jpg', ignored: true, box: [0.5, 0.5, 0.2, 0.2] },
      { id: 'f5', photo: '/p/1.jpg', ignored: true, box: [0.6, 0.6, 0.2, 0.2] },
    ]);
    const people = await queryPeople();
    expect(people.map((p) => [p.id, p.faceCount])).toEqual([
      ['a', 2],
      ['b', 1],
      ['c', 0],
    ]);
    expect(people[0]).toMatchObject({
      name: 'bea',
      named: 1,
      ignored: 0,
      representativeFaceId: 'f2',
      photoPath: '/p/2.jpg',
      bboxX: 0.2,
      bboxY: 0.3,
      bboxW: 0.4,
      bboxH: 0.5,
    });
    expect(people[1]).toMatchObject({ representativeFaceId: 'gone', photoPath: null, bboxX: null });
    expect((await queryFacesForPerson('a')).map((f) => f.id)).toEqual(['f2', 'f1']);
    expect((await queryIgnoredFaces()).map((f) => [f.id, f.photoPath])).toEqual([
      ['f5', '/p/1.jpg'],
      ['f4', '/p/3.jpg'],
    ]);
    expect(await queryPeopleNames()).toEqual(['Al', 'bea', 'ignored']);
  });

  it('dissolving automatic groups spares ignored and user-named ones', async () => {
    await addPeople([
      { id: 'auto', name: 'Person 1' },
      { id: 'autoIgnored', name: 'Person 2', ignored: true },
      { id: 'named', name: 'Eve', named: true },
    ]);
    await addFaces([
      { id: 'f1', photo: '/p/1.jpg', person: 'auto' },
      { id: 'f2', photo: '/p/2.jpg', person: 'autoIgnored' },
      { id: 'f3', photo: '/p/3.jpg', person: 'named' },
    ]);
    expect(await ungroupUnnamedPeople()).toBe(1);
    expect(await assignments()).toEqual({ f1: null, f2: 'autoIgnored', f3: 'named' });
    expect(Object.keys(await peopleRows())).toEqual(['autoIgnored', 'named']);
  });

  it('ignoring every face of a group keeps the group with no faces, until the orphan clean-up', async () => {
    await addPeople([{ id: 'a', name: 'Ann', named: true, representative: 'f1' }]);
    await addFaces([
      { id: 'f1', photo: '/p/1.jpg', person: 'a' },
      { id: 'f2', photo: '/p/2.jpg', person: 'a' },
    ]);
    await ignoreFaces(['f1', 'f2']);
    expect((await queryPeople()).map((p) => [p.id, p.faceCount, p.representativeFaceId])).toEqual([
      ['a', 0, 'f1'],
    ]);
    expect(await deleteOrphanPeople()).toBe(1);
    expect(await peopleRows()).toEqual({});
  });

  it('mergePeople given its target among the sources keeps the target', async () => {
    await addPeople([
      { id: 't', name: 'T', named: true },
      { id: 's', name: 'Person 1' },
    ]);
    await addFaces([
      { id: 'f1', photo: '/p/1.jpg', person: 't' },
      { id: 'f2', photo: '/p/2.jpg', person: 's' },
    ]);
    await mergePeople('t', ['s', 't']);
    expect(await assignments()).toEqual({ f1: 't', f2: 't' });
    expect(Object.keys(await peopleRows())).toEqual(['t']);
  });

  describe('moveFacesToPerson', () => {
    // Group s holds f1..f3; f1 is its avatar but f2 lies nearest the centre.
    beforeEach(async () => {
      await addPeople([{ id: 's', name: 'Person 1', representative: 'f1' }]);
      await addFaces([
        { id: 'f1', photo: '/p/1.jpg', person: 's', embedding: faceVector(0.6) },
        { id: 'f2', photo: '/p/2.jpg', person: 's', embedding: faceVector(0.3) },
        { id: 'f3', photo: '/p/3.jpg', person: 's', embedding: faceVector(0) },
      ]);
    });

    it('moving the avatar into a new group makes that group and recalculates both avatars', async () => {
      const target = await moveFacesToPerson(['f1', 'f3'], 'Fay', 's');
      expect(await assignments()).toEqual({ f1: target, f2: 's', f3: target });
      // The new group starts with the first moved face; with two equal faces the first stays.
      expect(await peopleRows()).toEqual({
        s: ['Person 1', 0, 0, 'f2'],
        [target]: ['Fay', 1, 0, 'f1'],
      });
    });

    it('moving every face into an existing group deletes the emptied source', async () => {
      await addPeople([{ id: 'fay', name: 'fay', named: true, representative: 'x' }]);
      expect(await moveFacesToPerson(['f1', 'f2', 'f3'], 'Fay', 's')).toBe('fay');
      expect(await assignments()).toEqual({ f1: 'fay', f2: 'fay', f3: 'fay' });
      expect(await peopleRows()).toEqual({ fay: ['fay', 1, 0, 'f2'] });
    });

    it('an empty list changes nothing and answers the source', async () => {
      expect(await moveFacesToPerson([], 'Fay', 's')).toBe('s');
      expect(await peopleRows()).toEqual({ s: ['Person 1', 0, 0, 'f1'] });
    });
  });

  it('recalcRepresentativeFace weighs closeness by face size; no face leaves it unchanged', async () => {
    await addPeople([
      { id: 'a', name: 'A', representative: 'old' },
      { id: 'e', name: 'E', representative: 'old' },
    ]);
    await addFaces([
      {
        id: 'near',
        photo: '/p/1.jpg',
        person: 'a',
        embedding: faceVector(0),
        box: [0, 0, 0.1, 0.1],
      },
      {
        id: 'big',
        photo: '/p/2.jpg',
        person: 'a',
        embedding: faceVector(0.2),
        box: [0, 0, 0.4, 0.4],
      },
      {
        id: 'far',
        photo: '/p/3.jpg',
        person: 'a',
        embedding: faceVector(0.1),
        box: [0, 0, 0.1, 0.1],
        ignored: true,
      },
    ]);
    await recalcRepresentativeFace('a');
    await recalcRepresentativeFace('e');
    expect(await peopleRows()).toMatchObject({ a: ['A', 0, 0, 'big'], e: ['E', 0, 0, 'old'] });
  });
});
