// The People page's state against a real library (korvo-ipc, real store, sqlite-vec).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import {
  addFaces,
  addPeople,
  assignments,
  clearFacesAndPeople,
  faceVector,
  type PersonRow,
} from '$lib/faces/fixture';
import { execute, query } from '$lib/db/client';
import { trackCalls } from '$lib/bridge/testing';
import { holdReplies, sqlCall } from '$lib/components/testing/ai-tasks';
import { openTestLibrary, type TestLibrary } from '$lib/search/testing';
import { toast } from '$lib/toast';
import { PeopleState, sortPeople, type VisionTaskView } from './PeopleState.svelte';

const lib = await openTestLibrary();

let cleanups: (() => void)[] = [];
afterEach(() => {
  cleanups.forEach((c) => c());
  cleanups = [];
  toast.clear();
  vi.restoreAllMocks();
});

/** A state as the page makes it, with a vision task whose count the test can move. */
async function peopleState() {
  let vision = $state<VisionTaskView>({ running: false, processed: 0 });
  let state!: PeopleState;
  cleanups.push(
    $effect.root(() => {
      state = new PeopleState(() => vision);
    }),
  );
  flushSync();
  await vi.waitFor(() => expect(state.loading).toBe(false));
  return {
    state,
    setVision(next: VisionTaskView) {
      vision = next;
      flushSync();
    },
  };
}

/** Groups with faces: each listed id gets `n` faces named after it. */
async function seed(groups: (PersonRow & { faces: number })[]) {
  await addPeople(groups.map((g) => ({ ...g, representative: `${g.id}-f0` })));
  let angle = 0;
  for (const g of groups)
    await addFaces(
      Array.from({ length: g.faces }, (_, i) => ({
        id: `${g.id}-f${i}`,
        photo: `/p/${(i % 3) + 1}.jpg`,
        person: g.id,
        // A box of its own: faces of one photo and box would be duplicates.
        box: [(angle * 0.01) % 0.7, 0.1, 0.2, 0.2] as [number, number, number, number],
        embedding: faceVector((angle += 0.5)),
      })),
    );
}

const names = (state: PeopleState) => state.sortedPeople.map((p) => `${p.name}:${p.faceCount}`);
const toasts = () => toast.toasts.map((t) => `${t.level}: ${t.message}`);

describe.skipIf(!lib)('the People page state', () => {
  const library = lib as TestLibrary;
  beforeAll(() => library.add([{ path: '/p/1.jpg' }, { path: '/p/2.jpg' }, { path: '/p/3.jpg' }]));
  afterAll(() => library.close());
  beforeEach(clearFacesAndPeople);

  it('sorts automatic groups first, each by face count, stably', () => {
    const p = (id: string, named: number, faceCount: number) =>
      ({ id, name: id, named, faceCount }) as never;
    expect(
      sortPeople([p('a', 1, 5), p('b', 0, 1), p('c', 0, 3), p('d', 1, 5), p('e', 0, 3)]).map(
        (x: { id: string }) => x.id,
      ),
    ).toEqual(['c', 'e', 'b', 'a', 'd']);
  });

  it('loads, and reloads on every change of the analysis count', async () => {
    await seed([{ id: 'a', name: 'Person 1', faces: 2 }]);
    const { state, setVision } = await peopleState();
    expect([names(state), state.unnamedCount, state.hasContent]).toEqual([['Person 1:2'], 1, true]);
    await seed([{ id: 'b', name: 'Bo', named: true, faces: 1 }]);
    setVision({ running: true, processed: 3 });
    expect(state.pipelineProcessing).toBe(true);
    await vi.waitFor(() => expect(names(state)).toEqual(['Person 1:2', 'Bo:1']));
  });

  it.each([
    ['a user-named group outside the selection', ['x', 'y', 'z'], 'anna', ['anna:7']],
    ['a selected user-named group', ['x', 'anna', 'y'], 'Anna', ['Person 3:1', 'Anna:6']],
    ['the first ticked group', ['y', 'x', 'z'], 'Bea', ['Anna:6', 'Bea:1']],
  ])('bulk naming merges into %s', async (_, ticked, kept, expected) => {
    await seed([
      { id: 'x', name: 'Person 1', faces: 2 },
      { id: 'y', name: 'Person 2', faces: 3 },
      { id: 'z', name: 'Person 3', faces: 1 },
      { id: 'anna', name: kept, named: true, faces: 1 },
    ]);
    const { state } = await peopleState();
    for (const id of ticked) state.handleSelect(id, true);
    state.bulkName = 'Anna';
    await state.handleBulkRename('  Anna ');
    expect(names(state)).toEqual(expected);
    if (kept === 'Bea') expect(state.people.find((p) => p.name === 'Anna')?.id).toBe('y');
    expect([state.selectedIds.size, state.bulkName, state.bulkNameKey]).toEqual([0, '', 1]);
    // An empty name changes nothing but still gives the field a fresh input.
    state.handleSelect('anna', true);
    await state.handleBulkRename('   ');
    expect([state.selectedIds.size, state.bulkNameKey]).toEqual([1, 2]);
  });

  it('merges on a card rename by case, but never into an ignored group', async () => {
    await seed([
      { id: 'a', name: 'Person 1', faces: 2 },
      { id: 'b', name: 'Person 2', faces: 1 },
      { id: 'anna', name: 'Anna', named: true, faces: 1 },
      { id: 'gone', name: 'Eve', named: true, ignored: true, faces: 1 },
    ]);
    const { state } = await peopleState();
    state.handleSelect('a', true);
    await state.handleRename('a', 'ANNA');
    expect(names(state)).toEqual(['Person 2:1', 'Anna:3']);
    expect(state.selectedIds.has('a')).toBe(false);
    await state.handleRename('b', 'eve');
    // Renamed in place: the record changes without a reload.
    expect(names(state)).toEqual(['Anna:3', 'eve:1']);
    expect((await assignments())['b-f0']).toBe('b');
    expect(state.ignoredPeople.map((p) => p.name)).toEqual(['Eve']);
  });

  it('shows only the answer for the group still selected', async () => {
    await seed([
      { id: 'a', name: 'Person 1', faces: 3 },
      { id: 'b', name: 'Person 2', faces: 1 },
    ]);
    const { state } = await peopleState();
    const calls = trackCalls();
    state.selectGroup('a');
    flushSync();
    expect(state.groupFacesLoading).toBe(true);
    state.selectGroup('b');
    flushSync();
    await vi.waitFor(() => expect(state.groupFacesLoading).toBe(false));
    await calls.settled();
    expect(state.groupFaces.map((f) => f.id)).toEqual(['b-f0']);
    state.closeGroup();
    flushSync();
    expect(state.groupFaces).toEqual([]);
  });

  it('moves faces: some keep the source open, all show the target', async () => {
    await seed([
      { id: 'a', name: 'Person 1', faces: 3 },
      { id: 'bob', name: 'Bob', named: true, faces: 1 },
    ]);
    const { state } = await peopleState();
    state.selectGroup('a');
    flushSync();
    await vi.waitFor(() => expect(state.groupFaces).toHaveLength(3));
    await state.handleMoveFaces(['a-f0'], 'bob');
    expect(state.selectedPersonId).toBe('a');
    expect(state.groupFaces.map((f) => f.id).sort()).toEqual(['a-f1', 'a-f2']);
    await state.handleMoveFaces(['a-f1', 'a-f2'], 'BOB');
    expect(state.selectedPersonId).toBe('bob');
    await vi.waitFor(() => expect(state.groupFaces).toHaveLength(4));
    expect(toasts()).toEqual(['status: Moved 1 face to bob', 'status: Moved 2 faces to BOB']);
  });

  it('closes the panel when every face of the open group is ignored', async () => {
    await seed([
      { id: 'a', name: 'Person 1', faces: 2 },
      { id: 'b', name: 'Person 2', faces: 2 },
    ]);
    const { state } = await peopleState();
    state.selectGroup('a');
    flushSync();
    await state.handleIgnoreFaces(['a-f0']);
    expect(state.selectedPersonId).toBe('a');
    expect(state.groupFaces.map((f) => f.id)).toEqual(['a-f1']);
    await state.handleIgnoreFaces(['a-f1']);
    expect(state.selectedPersonId).toBeUndefined();
    expect(names(state)).toEqual(['Person 2:2']);
    expect(state.ignoredFaces).toHaveLength(2);
  });

  it('dissolves a group, re-clustering every automatic group, with its toast', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    // Two tight triples far apart, wrongly grouped; a named group stays as it is.
    await addPeople([
      { id: 'm', name: 'Person 1', representative: 'f1' },
      { id: 'n', name: 'Person 2', representative: 'f3' },
      { id: 'kim', name: 'Kim', named: true, representative: 'k1' },
    ]);
    await addFaces([
      {
        id: 'f1',
        photo: '/p/1.jpg',
        person: 'm',
        box: [0.1, 0.1, 0.2, 0.2],
        embedding: faceVector(0),
      },
      { id: 'f2', photo: '/p/2.jpg', person: 'n', embedding: faceVector(0.01) },
      {
        id: 'f3',
        photo: '/p/1.jpg',
        person: 'n',
        box: [0.6, 0.6, 0.2, 0.2],
        embedding: faceVector(2),
      },
      { id: 'f4', photo: '/p/3.jpg', person: 'm', embedding: faceVector(2.01) },
      {
        id: 'f5',
        photo: '/p/3.jpg',
        person: 'm',
        box: [0.3, 0.3, 0.2, 0.2],
        embedding: faceVector(0.02),
      },
      {
        id: 'f6',
        photo: '/p/2.jpg',
        person: 'n',
        box: [0.5, 0.1, 0.2, 0.2],
        embedding: faceVector(2.02),
      },
      {
        id: 'k1',
        photo: '/p/3.jpg',
        person: 'kim',
        box: [0.7, 0.7, 0.2, 0.2],
        embedding: faceVector(1),
      },
    ]);
    const { state } = await peopleState();
    state.handleSelect('m', true);
    state.selectGroup('m');
    await state.handleUngroup('m');
    const a = await assignments();
    expect([a.f2, a.f5]).toEqual([a.f1, a.f1]);
    expect([a.f4, a.f6]).toEqual([a.f3, a.f3]);
    expect(a.f1).not.toBeNull();
    expect(a.f1).not.toBe(a.f3);
    expect(a.k1).toBe('kim');
    expect([state.selectedIds.size, state.selectedPersonId]).toEqual([0, undefined]);
    expect(state.people).toHaveLength(3);
    expect(toasts()).toEqual(['status: Group dissolved — faces will be re-clustered']);
  });

  it('reports each failure as its toast and keeps the lists', async () => {
    await seed([{ id: 'a', name: 'Person 1', faces: 1 }]);
    const { state } = await peopleState();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await execute(
      "CREATE TRIGGER refuse_u BEFORE UPDATE ON people BEGIN SELECT RAISE(ABORT, 'refused'); END",
    );
    await execute(
      "CREATE TRIGGER refuse_d BEFORE DELETE ON people BEGIN SELECT RAISE(ABORT, 'refused'); END",
    );
    try {
      await state.handleIgnore('a');
      await state.handleRename('a', 'X');
      await state.recluster();
      state.handleSelect('a', true);
      await state.handleBulkRename('X');
    } finally {
      await execute('DROP TRIGGER refuse_u');
      await execute('DROP TRIGGER refuse_d');
    }
    expect(toasts()).toEqual([
      expect.stringMatching(/^error: Ignore failed: .*refused/),
      'error: Failed to rename',
      expect.stringMatching(/^error: Clustering failed: .*refused/),
      expect.stringMatching(/^error: Rename failed: .*refused/),
    ]);
    expect(names(state)).toEqual(['Person 1:1']);
    expect([state.bulkName, state.bulkNameKey]).toEqual(['', 1]);
  });
  it('still reports the dissolve when the re-clustering after it fails', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await seed([
      { id: 'a', name: 'Person 1', faces: 2 },
      { id: 'b', name: 'Person 2', faces: 2 },
    ]);
    const { state } = await peopleState();
    state.selectGroup('a');
    await execute(
      "CREATE TRIGGER refuse_i BEFORE INSERT ON people BEGIN SELECT RAISE(ABORT, 'refused'); END",
    );
    try {
      await state.handleUngroup('a');
    } finally {
      await execute('DROP TRIGGER refuse_i');
    }
    expect(toasts()).toEqual([
      expect.stringMatching(/^error: Clustering failed: .*refused/),
      'status: Group dissolved — faces will be re-clustered',
    ]);
    expect(state.selectedPersonId).toBeUndefined();
    const a = await assignments();
    expect([a['a-f0'], a['a-f1']]).toEqual([null, null]);
  });

  it('restores groups and faces: as they were, renamed (merging by name), and re-clustered', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await seed([
      { id: 'anna', name: 'Anna', named: true, faces: 1 },
      { id: 'g1', name: 'Person 1', ignored: true, faces: 2 },
      { id: 'g2', name: 'Person 2', ignored: true, faces: 1 },
    ]);
    await addFaces([{ id: 'lone', photo: '/p/2.jpg', ignored: true, box: [0.8, 0.8, 0.1, 0.1] }]);
    const { state } = await peopleState();
    expect([state.ignoredPeople.length, state.ignoredFaces.length]).toEqual([2, 1]);
    await state.handleRestoreGroup('g1');
    expect(names(state)).toEqual(['Person 1:2', 'Anna:1']);
    await state.handleRestoreAndRename('g2', 'ANNA');
    expect(names(state)).toEqual(['Person 1:2', 'Anna:2']);
    expect(state.ignoredPeople).toEqual([]);
    await state.handleRestore('lone');
    expect(state.ignoredFaces).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  it('recalculates the representative of every active and ignored group', async () => {
    await seed([
      { id: 'a', name: 'Person 1', faces: 2 },
      { id: 'g', name: 'Person 2', ignored: true, faces: 2 },
    ]);
    const { state } = await peopleState();
    // Ignoring a group's representative leaves the card on it until recalculated.
    state.selectGroup('a');
    flushSync();
    await state.handleIgnoreFaces(['a-f0']);
    await execute("UPDATE faces SET ignored = 1 WHERE id = 'g-f0'");
    expect(state.people[0]?.representativeFaceId).toBe('a-f0');
    await state.recalcAllRepresentatives();
    expect(state.people.map((p) => p.representativeFaceId)).toEqual(['a-f1']);
    expect(state.ignoredPeople.map((p) => p.representativeFaceId)).toEqual(['g-f1']);
  });

  it('applies only the latest load of the groups', async () => {
    await seed([{ id: 'a', name: 'Person 1', faces: 1 }]);
    const { state } = await peopleState();
    const held = holdReplies(sqlCall('p.ignored = 0'));
    const older = state.loadPeople();
    await vi.waitFor(() => expect(held.count).toBe(1));
    held.stop();
    await seed([{ id: 'b', name: 'Person 2', faces: 2 }]);
    await state.loadPeople();
    expect(names(state)).toEqual(['Person 2:2', 'Person 1:1']);
    // The older run now reads a library without b; its answer is dropped.
    await execute("DELETE FROM faces WHERE person_id = 'b'");
    await execute("DELETE FROM people WHERE id = 'b'");
    held.release();
    await older;
    expect(names(state)).toEqual(['Person 2:2', 'Person 1:1']);
    expect((await query<{ n: number }>('SELECT COUNT(*) FROM people', [], ['n']))[0]?.n).toBe(1);
  });
});
