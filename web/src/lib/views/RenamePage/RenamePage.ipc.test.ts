// The rename page over a real library (korvo-ipc, real files): cards, clock controls, the
// confirmation, the files renamed on disk and the footer.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { mkdir, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { execute } from '$lib/db/client';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { queryFolder } from '$lib/items/browse-query';
import { executeSearch } from '$lib/items/search-query';
import { Source } from '$lib/items/Source.svelte';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { scriptedAi } from '$lib/components/testing/ai-tasks';
import { confirm } from '$lib/platform/dialog';
import RenamePage from './RenamePage.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));
// The window shell's message box cannot open here: its answer is scripted.
vi.mock(import('$lib/platform/dialog'), async (importOriginal) => ({
  ...(await importOriginal()),
  confirm: vi.fn(async () => true),
}));

let folder: GrantedFolder | undefined;
let sources: Source[] = [];

beforeAll(async () => {
  // jsdom lays nothing out and cannot scroll; the list scrolls to the current photo.
  HTMLElement.prototype.scrollTo ??= () => {};
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  sources.forEach((s) => s.destroy());
  sources = [];
  vi.mocked(confirm).mockClear();
});

interface Photo {
  name: string;
  camera?: string;
  takenAt?: string;
  offset?: number | null;
  folder?: boolean;
}

/** The rename page over the folder, or over a search for the names holding "IMG_" in it. */
async function page(name: string, photos: Photo[], view: 'folder' | 'search' = 'folder') {
  const dir = join(folder!.root, name);
  await mkdir(dir);
  for (const photo of photos) {
    const path = join(dir, photo.name);
    if (photo.folder) await mkdir(path);
    else await writeFile(path, photo.name);
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, camera, taken_at, ' +
        "taken_at_offset, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'then', 'then')",
      [
        path,
        photo.name,
        photo.folder ? 1 : 0,
        dir,
        photo.camera ?? null,
        photo.camera ? (photo.takenAt ?? '2024-07-04T10:15:00') : null,
        photo.offset ?? null,
      ],
    );
  }
  const source = new Source(() =>
    view === 'folder' ? queryFolder(dir) : executeSearch({ parentPath: dir, name: 'IMG_' }),
  );
  sources.push(source);
  await vi.waitFor(() => expect(source.rawItems).toHaveLength(photos.length));
  render(WithContexts, {
    props: { component: RenamePage, source, tasks: scriptedAi().parts },
  });
  return { dir, source };
}

const text = (id: string) => screen.getByTestId(id).textContent?.replace(/\s+/g, ' ').trim();
const button = (name: RegExp) => screen.getByRole('button', { name });
const cards = () =>
  screen
    .queryAllByTestId('camera-card')
    .map((c) => [
      c.getAttribute('data-status'),
      c.querySelector('[data-testid="camera-status"]')?.textContent,
    ]);

describe.skipIf(!korvoIpcAvailable())('RenamePage', () => {
  it.each([
    ['no photos', [{ name: 'Sub', folder: true }], 'No photos to rename'],
    [
      'no metadata',
      [{ name: 'a.jpg' }],
      'None of the selected photos have camera or date information',
    ],
  ])('%s: its empty state; folders are hidden', async (_case, photos, first) => {
    await page(`empty-${photos.length}-${first.length}`, photos);
    await vi.waitFor(() => expect(text('rename-empty')).toContain(first));
    expect(button(/^Rename 0 Files$/).hasAttribute('disabled')).toBe(true);
  });

  it('a blocked camera is fixed by its clock controls, then the batch renames the files', async () => {
    const { dir, source } = await page('two-cameras', [
      { name: 'IMG_0001.JPG', camera: 'Alpha', offset: 0, takenAt: '2024-07-04T10:15:00' },
      { name: 'IMG_0002.JPG', camera: 'Alpha', offset: 0, takenAt: '2024-07-04T10:15:00' },
      // An existing file holding the name the second photo is to get: it takes the next number.
      { name: '2024-07-04 10.15 (2).JPG' },
      { name: 'DSC0003.JPG', camera: 'Beta', takenAt: '2024-07-05T08:40:00' },
      { name: 'Sub', folder: true },
    ]);
    await vi.waitFor(() =>
      expect(cards()).toEqual([
        ['error', '1 photo · No timezone recorded — adjust the time on a photo to fix'],
        ['success', '2 photos · UTC — matches target timezone'],
      ]),
    );
    expect(text('rename-message')).toBe('1 photo blocked — fix camera timezone first');
    // The two of one camera collide with each other (and the second on disk with the third file).
    button(/^Rename 2 Files$/);
    expect(screen.getAllByTestId('photo-row')).toHaveLength(3);
    expect(source.items.some((i) => i.isFolder)).toBe(false);

    // The blocked camera's row: set 8:40 on the capture date (no correction yet).
    const beta = screen
      .getAllByTestId('photo-row')
      .find((r) => r.getAttribute('data-path')?.endsWith('DSC0003.JPG')) as HTMLElement;
    const hour = beta.querySelector('select[aria-label="Hour"]') as HTMLSelectElement;
    expect(hour.value).toBe('');
    await fireEvent.change(hour, { target: { value: '7' } });
    await vi.waitFor(() =>
      expect(cards()).toEqual([
        ['success', '1 photo · Timezone corrected by user'],
        ['success', '2 photos · UTC — matches target timezone'],
      ]),
    );
    expect(text('rename-message')).toBe('');
    await fireEvent.click(button(/^Rename 3 Files$/));
    expect(confirm).toHaveBeenCalledWith(
      'This will rename 3 files on disk. This action cannot be undone.',
      { title: 'Rename Files', kind: 'warning' },
    );

    await vi.waitFor(async () =>
      expect((await readdir(dir)).sort()).toEqual([
        '2024-07-04 10.15 (2).JPG',
        '2024-07-04 10.15 (3).JPG',
        '2024-07-04 10.15.JPG',
        '2024-07-05 07.40.JPG',
        'Sub',
      ]),
    );
    // Re-queried: the rows show their new names and a success mark each.
    await vi.waitFor(() =>
      expect(
        screen
          .getAllByTestId('new-name')
          .map((n) => n.textContent)
          .sort(),
      ).toEqual(['2024-07-04 10.15 (3).JPG', '2024-07-04 10.15.JPG', '2024-07-05 07.40.JPG']),
    );
    expect(screen.getAllByLabelText('Renamed')).toHaveLength(3);
    await vi.waitFor(() => expect(button(/^Rename 0 Files$/).hasAttribute('disabled')).toBe(true));
  });

  it.each(['folder', 'search'] as const)(
    'after a batch in a %s: the rows and the current photo stay, and the footer says how many',
    async (view) => {
      const { dir, source } = await page(
        `after-${view}`,
        [
          { name: 'IMG_0001 Rome.JPG', camera: 'Alpha', offset: 0, takenAt: '2024-07-04T10:15:00' },
          { name: 'IMG_0002.JPG', camera: 'Alpha', offset: 0, takenAt: '2024-07-04T11:15:00' },
        ],
        view,
      );
      const row = (name: string) =>
        screen
          .getAllByTestId('photo-row')
          .find((r) => r.getAttribute('data-path') === join(dir, name)) as HTMLElement;
      await vi.waitFor(() => expect(screen.getAllByTestId('photo-row')).toHaveLength(2));
      await fireEvent.click(row('IMG_0002.JPG'));
      await vi.waitFor(() => expect(row('IMG_0002.JPG').getAttribute('aria-current')).toBe('true'));
      await fireEvent.click(button(/^Rename 2 Files$/));

      await vi.waitFor(() => expect(text('rename-message')).toBe('2 files renamed'));
      const renamed = ['2024-07-04 10.15 Rome.JPG', '2024-07-04 11.15.JPG'];
      expect((await readdir(dir)).sort()).toEqual(renamed);
      // The view has re-queried (a search lists neither any more): the finished rows stay.
      await vi.waitFor(() =>
        expect(source.items.map((i) => i.filename)).toEqual(view === 'folder' ? renamed : []),
      );
      expect(screen.queryByTestId('rename-empty')).toBeNull();
      expect(
        screen
          .getAllByTestId('old-name')
          .map((n) => n.textContent)
          .sort(),
      ).toEqual(renamed);
      expect(screen.getAllByLabelText('Renamed')).toHaveLength(2);
      expect(row(renamed[1]!).getAttribute('aria-current')).toBe('true');
      expect(screen.queryByText('Select an item to view details')).toBeNull();
      expect(button(/^Rename 0 Files$/).hasAttribute('disabled')).toBe(true);
    },
  );

  it('declined: nothing is renamed; a vanished file fails its row and the footer counts it', async () => {
    const { dir } = await page('declined', [
      { name: 'IMG_0001.JPG', camera: 'Alpha', offset: 0 },
      { name: 'IMG_0002.JPG', camera: 'Alpha', offset: 0, takenAt: '2024-07-04T11:00:00' },
    ]);
    await vi.waitFor(() => button(/^Rename 2 Files$/));
    vi.mocked(confirm).mockResolvedValueOnce(false);
    await fireEvent.click(button(/^Rename 2 Files$/));
    await vi.waitFor(() => expect(confirm).toHaveBeenCalledTimes(1));
    expect((await readdir(dir)).sort()).toEqual(['IMG_0001.JPG', 'IMG_0002.JPG']);

    const { rm } = await import('node:fs/promises');
    await rm(join(dir, 'IMG_0002.JPG'));
    await fireEvent.click(button(/^Rename 2 Files$/));
    await vi.waitFor(() =>
      expect(text('rename-message')).toBe(
        '1 file renamed · 1 rename failed — hover rows for details',
      ),
    );
    expect(await readdir(dir)).toEqual(['2024-07-04 10.15.JPG']);
    const failed = document.querySelector('[data-failed="true"]') as HTMLElement;
    expect(failed.querySelector('[data-testid="error-mark"]')?.getAttribute('aria-label')).toBe(
      '"IMG_0002.JPG" can\'t be renamed because the file no longer exists',
    );
  });

  it('unticking every camera: the all-disabled state; leaving removes the folder filter', async () => {
    const { source } = await page('disabled', [
      { name: 'IMG_0001.JPG', camera: 'Alpha', offset: 0 },
      { name: 'Sub', folder: true },
    ]);
    await vi.waitFor(() => expect(cards()).toHaveLength(1));
    await fireEvent.click(screen.getByTestId('camera-card').querySelector('input') as HTMLElement);
    await vi.waitFor(() =>
      expect(
        [...screen.getByTestId('rename-empty').querySelectorAll('p')].map((p) => p.textContent),
      ).toEqual([
        'All cameras are currently disabled in the sidebar',
        'Enable at least one camera to see its photos here',
      ]),
    );
    expect(cards()[0]?.[1]).toBe("1 photo · Skipped — won't be renamed");
    expect(source.items).toHaveLength(1);
    cleanup();
    expect(source.items).toHaveLength(2);
  });
});
