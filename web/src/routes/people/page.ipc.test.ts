// The People page over a real library (korvo-ipc): content cases, bulk naming, card names and
// the group panel's move bar.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { execute } from '$lib/db/client';
import { trackCalls } from '$lib/bridge/testing';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import {
  addFaces,
  addPeople,
  assignments,
  clearFacesAndPeople,
  faceVector,
} from '$lib/faces/fixture';
import type { PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { scriptedAi } from '$lib/components/testing/ai-tasks';
import Page from './+page.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

let folder: GrantedFolder | undefined;
let photo = '';

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
  photo = `${folder.root}/a.jpg`;
  await execute(
    'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, modified_at, ' +
      "created_at, updated_at) VALUES (?, 'a.jpg', 0, ?, 'image/jpeg', 'm1', 'then', 'then')",
    [photo, folder.root],
  );
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  toast.clear();
});

/** Groups of one photo: Anna (named, 1 face), Person 1 (3 faces), Person 2 (2 faces). */
async function seed() {
  await clearFacesAndPeople();
  await addPeople([
    { id: 'anna', name: 'Anna', named: true, representative: 'anna-0' },
    { id: 'p1', name: 'Person 1', representative: 'p1-0' },
    { id: 'p2', name: 'Person 2', representative: 'p2-0' },
  ]);
  let k = 0;
  const faces = (person: string, n: number) =>
    Array.from({ length: n }, (_, i) => ({
      id: `${person}-${i}`,
      photo,
      person,
      box: [(k++ * 0.05) % 0.8, 0.1, 0.1, 0.1] as [number, number, number, number],
      embedding: faceVector(k),
    }));
  await addFaces([...faces('anna', 1), ...faces('p1', 3), ...faces('p2', 2)]);
}

function show(ready = true) {
  const ai = scriptedAi(ready);
  if (!ready) ai.models.state = { status: 'not_downloaded' };
  render(WithContexts, {
    props: {
      component: Page,
      tasks: ai.parts,
      onpreferences: (p: PreferencesManager) => p.set('aiEnabled', true),
    },
  });
  return ai;
}

const cellNames = () =>
  screen
    .queryAllByTestId('person-cell')
    .map(
      (c) =>
        `${within(c).getByTestId('person-name').textContent?.trim()} ${c.querySelector('a')?.textContent?.trim()}`,
    );
const toasts = () => toast.toasts.map((t) => `${t.level}: ${t.message}`);

async function typeInto(input: HTMLElement, text: string, key = 'Enter') {
  await fireEvent.input(input, { target: { value: text } });
  await fireEvent.keyDown(input, { key });
}

describe.skipIf(!korvoIpcAvailable())('the People page', () => {
  beforeEach(seed);

  it('with no models ready it offers the set-up even though groups exist', async () => {
    show(false);
    expect(await screen.findByText('AI features not set up')).not.toBeNull();
    expect(
      screen.getByText('Face recognition requires AI models to be downloaded first.'),
    ).not.toBeNull();
    expect(screen.getByRole('button', { name: 'Set up AI' })).not.toBeNull();
    expect(screen.queryByTestId('people-grid')).toBeNull();
  });

  it('without any group it says so, naming the running analysis', async () => {
    await clearFacesAndPeople();
    const ai = show();
    expect(await screen.findByText('No people detected yet')).not.toBeNull();
    ai.progress({ processed: 1 });
    expect(
      await screen.findByText(
        'AI pipeline is still processing photos — people will appear when clustering completes',
      ),
    ).not.toBeNull();
    ai.idle();
    expect(
      await screen.findByText(
        'People will appear here as photos are processed by the AI pipeline.',
      ),
    ).not.toBeNull();
  });

  it('lists automatic groups first with their counts, and names two ticked groups at once', async () => {
    show();
    await vi.waitFor(() =>
      expect(cellNames()).toEqual(['Person 1 3 photos', 'Person 2 2 photos', 'Anna 1 photo']),
    );
    expect(screen.getByText('2 people need identification')).not.toBeNull();
    const link = screen.getAllByRole('link', { name: '3 photos' })[0] as HTMLAnchorElement;
    expect(link.getAttribute('href')).toBe('/browse?q=personId%3Ap1');

    const ticks = screen.getAllByRole('checkbox', { name: 'Select' });
    await fireEvent.click(ticks[0]!);
    await fireEvent.click(ticks[1]!);
    const bar = await screen.findByTestId('bulk-bar');
    const field = within(bar).getByPlaceholderText('Name 2 groups...');
    // A user-named anna outside the selection takes both.
    await typeInto(field, 'anna');
    await vi.waitFor(() => expect(cellNames()).toEqual(['Anna 6 photos']));
    expect(screen.queryByTestId('bulk-bar')).toBeNull();
    expect(screen.queryByText(/need identification/)).toBeNull();
  });

  it('renames a group on its card; Escape leaves the name as it was', async () => {
    show();
    await vi.waitFor(() => expect(cellNames()).toHaveLength(3));
    const name = () =>
      screen.getAllByTestId('person-name').find((n) => n.textContent?.trim() === 'Person 2')!;
    await fireEvent.keyDown(name(), { key: 'Enter' });
    await typeInto(await screen.findByRole('combobox'), 'Bob', 'Escape');
    await vi.waitFor(() => expect(screen.queryByRole('combobox')).toBeNull());
    await fireEvent.click(name());
    const field = (await screen.findByRole('combobox')) as HTMLInputElement;
    expect(field.value).toBe('Person 2');
    await typeInto(field, '  Bob ');
    await vi.waitFor(() =>
      expect(cellNames()).toEqual(['Person 1 3 photos', 'Bob 2 photos', 'Anna 1 photo']),
    );
    // The name is not a click on the card: no panel opened.
    expect(screen.queryByTestId('group-panel')).toBeNull();
  });

  it('moves picked faces once, even when the field also commits on leaving it', async () => {
    show();
    await vi.waitFor(() => expect(cellNames()).toHaveLength(3));
    await fireEvent.click(screen.getAllByTestId('face-card')[0]!);
    const panel = await screen.findByTestId('group-panel');
    await vi.waitFor(() => expect(within(panel).getByText('3 faces')).not.toBeNull());
    expect(
      within(panel).getByRole('button', { name: 'Dissolve group (return faces to unassigned)' }),
    ).not.toBeNull();
    const faces = within(panel).getAllByTestId('face-card');
    await fireEvent.click(faces[0]!);
    await fireEvent.click(faces[1]!);
    const bar = await within(panel).findByTestId('move-bar');
    expect(within(bar).getByText('Move 2 faces to:')).not.toBeNull();
    const move = within(bar).getByRole('button', { name: 'Move' }) as HTMLButtonElement;
    expect(move.disabled).toBe(true);
    const field = within(bar).getByPlaceholderText('Group name…');
    await fireEvent.input(field, { target: { value: 'Carl' } });
    expect(move.disabled).toBe(false);
    await fireEvent.blur(field);
    const calls = trackCalls();
    await fireEvent.click(move);
    await vi.waitFor(() => expect(within(panel).getByText('1 face')).not.toBeNull());
    await calls.settled();
    expect(toasts()).toEqual(['status: Moved 2 faces to Carl']);
    const moved = await assignments();
    expect([moved['p1-0'], moved['p1-1'], moved['p1-2']].map((p) => p === 'p1')).toEqual([
      false,
      false,
      true,
    ]);
    expect(screen.queryByTestId('move-bar')).toBeNull();
  });
});
