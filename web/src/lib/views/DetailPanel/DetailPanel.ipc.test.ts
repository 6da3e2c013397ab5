// The detail panel over a real library (korvo-ipc): its frame, sections and section flags.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { execute } from '$lib/db/client';
import { addFaces } from '$lib/faces/fixture';
import type { Item } from '$lib/db/photo-columns';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { queryFolder } from '$lib/items/browse-query';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import { defaultPreferences, type PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { scriptedAi } from '$lib/components/testing/ai-tasks';
import DetailPanel from './DetailPanel.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

let folder: GrantedFolder | undefined;
let dir = '';
let source: Source;
let selection: Selection;
let prefs: PreferencesManager;

interface Row {
  name: string;
  folder?: boolean;
  mime?: string;
  at?: [number, number];
}

const rows: Row[] = [
  { name: 'Album', folder: true },
  { name: 'beach.jpg', mime: 'image/jpeg', at: [43.5, 7.25] },
  { name: 'clip.mp4', mime: 'video/mp4' },
  { name: 'notes.txt', mime: 'text/plain' },
  { name: 'room.jpg', mime: 'image/jpeg' },
];

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
  dir = join(folder.root, 'Lib');
  await mkdir(dir);
  for (const row of rows)
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, latitude, longitude, ' +
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'then', 'then')",
      [
        join(dir, row.name),
        row.name,
        row.folder ? 1 : 0,
        dir,
        row.mime ?? null,
        row.at?.[0] ?? null,
        row.at?.[1] ?? null,
      ],
    );
  await addFaces([{ id: 'f1', photo: join(dir, 'beach.jpg') }]);
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  source?.destroy();
  toast.clear();
  vi.restoreAllMocks();
});

async function panel() {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  // No map key here: the location section logs that its map cannot load.
  vi.spyOn(console, 'error').mockImplementation(() => {});
  source = new Source(() => queryFolder(dir));
  selection = new Selection(source);
  await vi.waitFor(() => expect(source.items).toHaveLength(rows.length));
  render(WithContexts, {
    props: {
      component: DetailPanel,
      source,
      selection,
      tasks: scriptedAi().parts,
      onpreferences: (p: PreferencesManager) => (prefs = p),
    },
  });
}

const listed = (name: string) => source.items.find((i) => i.filename === name) as Item;
function current(name: string) {
  selection.setCurrent(listed(name));
  flushSync();
}
const sectionIds = () =>
  [...document.querySelectorAll('[data-section]')].map((s) => s.getAttribute('data-section'));

describe.skipIf(!korvoIpcAvailable())('DetailPanel', () => {
  it('without a current item: the prompt to select one', async () => {
    await panel();
    expect(screen.getByTestId('detail-panel-empty').textContent?.trim()).toBe(
      'Select an item to view details',
    );
    expect(screen.getByTestId('detail-panel-empty').querySelector('svg')).not.toBeNull();
  });

  it.each([
    ['Album', ['details']],
    ['notes.txt', ['details']],
    ['beach.jpg', ['details', 'location', 'preview', 'people', 'ai']],
    ['room.jpg', ['details', 'preview', 'ai']],
    ['clip.mp4', ['details', 'ai']],
  ])('%s: the sections in order under their conditions', async (name, ids) => {
    await panel();
    current(name);
    await vi.waitFor(() => expect(sectionIds()).toEqual(ids));
    expect(screen.getByText(name, { selector: '[title]' })).not.toBeNull();
  });

  it('a toggle writes the whole record with one flag changed; tags keep theirs under "ai"', async () => {
    await panel();
    current('room.jpg');
    const header = (id: string) =>
      document.querySelector(`[data-section="${id}"] button[aria-expanded]`) as HTMLElement;
    await fireEvent.click(header('ai'));
    expect(prefs.get('detailSections')).toEqual({
      ...defaultPreferences.detailSections,
      ai: false,
    });
    await fireEvent.click(header('preview'));
    expect(prefs.get('detailSections')).toEqual({
      ...defaultPreferences.detailSections,
      ai: false,
      preview: true,
    });
    // The next item opens with the flags as saved.
    current('beach.jpg');
    await vi.waitFor(() => expect(header('people')).not.toBeNull());
    await fireEvent.click(header('people'));
    expect(prefs.get('detailSections')).toEqual({
      ...defaultPreferences.detailSections,
      ai: false,
      preview: true,
      people: false,
    });
    expect(header('ai').getAttribute('aria-expanded')).toBe('false');
    expect(header('preview').getAttribute('aria-expanded')).toBe('true');
  });

  it('several selected items: the count above the actions of the current one', async () => {
    await panel();
    selection.select([listed('beach.jpg'), listed('clip.mp4'), listed('room.jpg')]);
    flushSync();
    const line = screen.getByTestId('selected-count');
    expect(line.textContent?.trim()).toBe('3 items selected');
    expect(
      line.compareDocumentPosition(screen.getByTestId('item-actions')) &
        Node.DOCUMENT_POSITION_FOLLOWING,
    ).toBeTruthy();
    selection.select([listed('beach.jpg'), listed('clip.mp4')], false);
    flushSync();
    expect(screen.queryByTestId('selected-count')).toBeNull();
  });
});
