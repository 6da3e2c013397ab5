// The people section over a real library (korvo-ipc): faces, people and the store's writes.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { execute } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { trackCalls } from '$lib/bridge/testing';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import {
  addFaces,
  addPeople,
  assignments,
  clearFacesAndPeople,
  peopleRows,
} from '$lib/faces/fixture';
import type { PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { holdReplies, scriptedAi, sqlCall } from '$lib/components/testing/ai-tasks';
import PeopleSection from './PeopleSection.svelte';
import { PhotoFaces } from './photo-faces.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

let folder: GrantedFolder | undefined;
const photos: Record<string, Item> = {};

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
  for (const name of ['a.jpg', 'b.jpg', 'none.jpg']) {
    const path = `${folder.root}/${name}`;
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, modified_at, ' +
        "created_at, updated_at) VALUES (?, ?, 0, ?, 'image/jpeg', 'm1', 'then', 'then')",
      [path, name, folder.root],
    );
    photos[name] = {
      path,
      filename: name,
      isFolder: false,
      mimeType: 'image/jpeg',
      modifiedAt: 'm1',
    };
  }
});
afterAll(() => folder?.close());
beforeEach(async () => {
  if (!folder) return;
  await clearFacesAndPeople();
  await execute('DROP TRIGGER IF EXISTS refuse_people');
  // Photo a: Anna (user-named), an automatic group, an ungrouped face, and two faces that
  // repeat boxes (a duplicate of the first and an ignored one). Photo b: one ungrouped face.
  await addPeople([
    { id: 'anna', name: 'Anna', named: true },
    { id: 'auto', name: 'Person 1' },
  ]);
  const a = photos['a.jpg']!.path;
  await addFaces([
    { id: 'f1', photo: a, person: 'anna', box: [0.1, 0.1, 0.2, 0.2] },
    { id: 'f2', photo: a, person: 'auto', box: [0.5, 0.1, 0.2, 0.2] },
    { id: 'f3', photo: a, box: [0.1, 0.5, 0.2, 0.2] },
    { id: 'f4', photo: a, person: 'anna', box: [0.1, 0.1, 0.2, 0.2] },
    { id: 'f5', photo: a, box: [0.5, 0.5, 0.2, 0.2], ignored: true },
    { id: 'g1', photo: photos['b.jpg']!.path, box: [0.3, 0.3, 0.2, 0.2] },
  ]);
});
afterEach(() => {
  cleanup();
  toast.clear();
  vi.restoreAllMocks();
});

function show(name: string, options: { running?: boolean } = {}) {
  const ai = scriptedAi();
  const onfacechange = vi.fn();
  const view = render(WithContexts, {
    props: {
      component: PeopleSection,
      innerProps: { item: photos[name], onfacechange },
      tasks: ai.parts,
      onpreferences: (p: PreferencesManager) => p.set('aiEnabled', options.running ?? false),
    },
  });
  return {
    ai,
    onfacechange,
    show: (next: string) => view.rerender({ innerProps: { item: photos[next], onfacechange } }),
  };
}

const badges = () =>
  screen.queryAllByTestId('face-badge').map((b) => {
    if (b.hasAttribute('data-processing')) return '(processing)';
    if (b.querySelector('[role="combobox"]')) return '(editing)';
    return b.textContent?.replace(/\s+/g, ' ').trim();
  });
const errors = () => toast.toasts.filter((t) => t.level === 'error').map((t) => t.message);
const NOTE = 'Some faces may update after processing completes.';

async function nameVia(label: string, name: string) {
  await fireEvent.click(screen.getByRole('button', { name: label }));
  const input = (await screen.findByRole('combobox')) as HTMLInputElement;
  await fireEvent.input(input, { target: { value: name } });
  await fireEvent.keyDown(input, { key: 'Enter' });
}

describe.skipIf(!korvoIpcAvailable())('PeopleSection', () => {
  it('is not shown for a photo without faces', async () => {
    const calls = trackCalls();
    show('none.jpg');
    await calls.settled();
    expect(document.querySelector('[data-section="people"]')).toBeNull();
  });

  it('one badge per listed face in query order, with the search link for a named group', async () => {
    show('a.jpg');
    await vi.waitFor(() => expect(badges()).toEqual(['Anna', 'Person 1', 'Identify this person']));
    const link = screen.getByTitle('Search for Anna') as HTMLAnchorElement;
    expect(link.getAttribute('href')).toBe('/browse?q=personId%3Aanna');
    const crop = link.querySelector('img');
    expect(crop?.getAttribute('src')).toBe(
      `image://localhost/${encodeURIComponent(photos['a.jpg']!.path)}?mtime=m1`,
    );
    expect(screen.queryByText(NOTE)).toBeNull();
  });

  it('while the analysis runs: unnamed faces dimmed and not clickable, named ones as before', async () => {
    const { ai } = show('a.jpg', { running: true });
    await vi.waitFor(() => expect(badges()).toEqual(['Anna', 'Person 1', '(processing)']));
    expect(screen.getByText(NOTE)).not.toBeNull();
    expect(
      screen.getByTestId('face-badges').lastElementChild?.querySelector('button, a'),
    ).toBeNull();
    ai.idle();
    await vi.waitFor(() => expect(badges()).toEqual(['Anna', 'Person 1', 'Identify this person']));
    expect(screen.queryByText(NOTE)).toBeNull();
  });

  it('naming an ungrouped face with a new name makes a user-named group of it', async () => {
    const { onfacechange } = show('a.jpg');
    await vi.waitFor(() => expect(badges()).toHaveLength(3));
    await nameVia('Identify this person', '  Bert ');
    await vi.waitFor(() => expect(badges()).toEqual(['Anna', 'Person 1', 'Bert']));
    const bert = (await assignments()).f3!;
    expect((await peopleRows())[bert]).toEqual(['Bert', 1, 0, 'f3']);
    expect(onfacechange).toHaveBeenCalledOnce();
  });

  it('naming an automatic group with a user-given name in another case merges it into that group', async () => {
    show('a.jpg');
    await vi.waitFor(() => expect(badges()).toHaveLength(3));
    await nameVia('Person 1', 'ANNA');
    await vi.waitFor(() => expect(badges()).toEqual(['Anna', 'Anna', 'Identify this person']));
    expect((await assignments()).f2).toBe('anna');
    expect(Object.keys(await peopleRows())).toEqual(['anna']);
  });

  it('an empty name and Escape change nothing', async () => {
    const { onfacechange } = show('a.jpg');
    await vi.waitFor(() => expect(badges()).toHaveLength(3));
    await nameVia('Anna', '   ');
    await vi.waitFor(() => expect(badges()).toEqual(['Anna', 'Person 1', 'Identify this person']));
    await fireEvent.click(screen.getByRole('button', { name: 'Person 1' }));
    const input = await screen.findByRole('combobox');
    expect((input as HTMLInputElement).value).toBe('Person 1');
    await fireEvent.keyDown(input, { key: 'Escape' });
    expect(badges()).toEqual(['Anna', 'Person 1', 'Identify this person']);
    expect(onfacechange).not.toHaveBeenCalled();
  });

  it('ignoring a grouped face ignores its group, whose faces stay; an ungrouped one does nothing', async () => {
    const { onfacechange } = show('a.jpg');
    await vi.waitFor(() => expect(badges()).toHaveLength(3));
    const ignoreButtons = () => screen.getAllByRole('button', { name: 'Ignore this person' });
    const calls = trackCalls();
    await fireEvent.click(ignoreButtons()[2]!);
    await calls.settled();
    expect(onfacechange).not.toHaveBeenCalled();
    expect((await peopleRows()).auto![2]).toBe(0);

    await fireEvent.click(ignoreButtons()[1]!);
    await vi.waitFor(() => expect(onfacechange).toHaveBeenCalledOnce());
    expect((await peopleRows()).auto![2]).toBe(1);
    expect(badges()).toEqual(['Anna', 'Person 1', 'Identify this person']);
  });

  it('a failing name or ignore shows its toast and keeps the list', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { onfacechange } = show('a.jpg');
    await vi.waitFor(() => expect(badges()).toHaveLength(3));
    await execute(
      'CREATE TRIGGER refuse_people BEFORE UPDATE ON people BEGIN ' +
        "SELECT RAISE(ABORT, 'people are read-only'); END",
    );
    await nameVia('Person 1', 'Carl');
    await vi.waitFor(() => expect(errors()).toEqual(['Failed to name this person']));
    await fireEvent.click(screen.getAllByRole('button', { name: 'Ignore this person' })[0]!);
    await vi.waitFor(() =>
      expect(errors()).toEqual(['Failed to name this person', 'Failed to ignore this person']),
    );
    expect(badges()).toEqual(['Anna', 'Person 1', 'Identify this person']);
    expect(onfacechange).not.toHaveBeenCalled();
    expect(await peopleRows()).toEqual({
      anna: ['Anna', 1, 0, null],
      auto: ['Person 1', 0, 0, null],
    });
  });

  it("a late answer for photo A never shows under photo B, nor does A's reload after a name", async () => {
    const view = show('a.jpg');
    await vi.waitFor(() => expect(badges()).toHaveLength(3));

    // A's reload after naming is held while B is shown.
    const reloadOfA = holdReplies(sqlCall('FROM faces f LEFT JOIN people', photos['a.jpg']!.path));
    await nameVia('Identify this person', 'Dora');
    await vi.waitFor(() => expect(reloadOfA.count).toBe(1));
    reloadOfA.stop();
    await view.show('b.jpg');
    flushSync();
    expect(badges()).toEqual([]);
    await vi.waitFor(() => expect(badges()).toEqual(['Identify this person']));
    await reloadOfA.release();
    expect(badges()).toEqual(['Identify this person']);
    expect(view.onfacechange).toHaveBeenCalledOnce();

    // Back to A while B's first load is held: A's answer is the one shown.
    const loadOfB = holdReplies(sqlCall('FROM faces f LEFT JOIN people', photos['b.jpg']!.path));
    await view.show('a.jpg');
    await view.show('b.jpg');
    await vi.waitFor(() => expect(loadOfB.count).toBe(1));
    loadOfB.stop();
    await view.show('a.jpg');
    await vi.waitFor(() => expect(badges()).toEqual(['Anna', 'Person 1', 'Dora']));
    await loadOfB.release();
    expect(badges()).toEqual(['Anna', 'Person 1', 'Dora']);
  });

  it('a new photo ends the editing; a late commit of an earlier field leaves a newer editing alone', async () => {
    const view = show('a.jpg');
    await vi.waitFor(() => expect(badges()).toHaveLength(3));
    await fireEvent.click(screen.getByRole('button', { name: 'Anna' }));
    await screen.findByRole('combobox');
    await view.show('b.jpg');
    await vi.waitFor(() => expect(badges()).toEqual(['Identify this person']));

    const faces = new PhotoFaces();
    const [f1, f2] = [
      { id: 'f1', personId: 'anna', personName: 'Anna', bboxX: 0, bboxY: 0, bboxW: 1, bboxH: 1 },
      {
        id: 'f2',
        personId: 'auto',
        personName: 'Person 1',
        bboxX: 0,
        bboxY: 0,
        bboxW: 1,
        bboxH: 1,
      },
    ];
    faces.startEditing(f1);
    faces.startEditing(f2);
    expect(faces.editName).toBe('Person 1');
    await faces.commitName(f1, '');
    expect(faces.editingId).toBe('f2');
    await faces.commitName(f2, '');
    expect(faces.editingId).toBeUndefined();
  });
});
