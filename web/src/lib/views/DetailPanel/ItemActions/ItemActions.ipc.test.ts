// The action row against the real opener of the shell (korvo-ipc) with a recording default
// application.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { existsSync } from 'node:fs';
import { execute } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { queryFolder } from '$lib/items/browse-query';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import { scriptedAi } from '$lib/components/testing/ai-tasks';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import {
  installRecordingOpener,
  recordingOpenerEnv,
  type RecordingOpener,
} from '$lib/platform/testing';
import type { ActionButtonMode, PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import ItemActions from './ItemActions.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(), replaceState: vi.fn() }));

let folder: GrantedFolder | undefined;
let recorder: RecordingOpener;
let photo: Item;
let album = '';
let source: Source | undefined;
let selection: Selection;

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true, env: recordingOpenerEnv });
  recorder = await installRecordingOpener(dirname(folder.root));
  album = join(folder.root, 'Album');
  await mkdir(album);
  for (const name of ['a.jpg', 'b.jpg', 'c.jpg']) {
    const path = join(album, name);
    await writeFile(path, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46]));
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, created_at, ' +
        "updated_at) VALUES (?, ?, 0, ?, 'image/jpeg', 'then', 'then')",
      [path, name, album],
    );
  }
  photo = {
    path: join(album, 'a.jpg'),
    filename: 'a.jpg',
    isFolder: false,
    parentPath: album,
    mimeType: 'image/jpeg',
  };
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  source?.destroy();
  toast.clear();
  vi.restoreAllMocks();
});

async function show(item: Item, mode: ActionButtonMode = 'both') {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  source = new Source(() => queryFolder(album));
  selection = new Selection(source);
  await vi.waitFor(() => expect(source!.items.length).toBeGreaterThan(0));
  render(WithContexts, {
    props: {
      component: ItemActions,
      innerProps: { item },
      source,
      selection,
      tasks: scriptedAi().parts,
      onpreferences: (p: PreferencesManager) => p.set('actionButtonMode', mode),
    },
  });
  flushSync();
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const errors = () => toast.toasts.filter((t) => t.level === 'error').map((t) => t.message);

describe.skipIf(!korvoIpcAvailable())('ItemActions', () => {
  it('"icon" mode wraps a centred row; the labelled modes use equal columns of 6 rem or more', async () => {
    await show(photo, 'icon');
    expect(screen.getByTestId('item-actions').className).toMatch(/flex-wrap.*justify-center/);
    expect(button('Trash').className).toContain('ml-8');
    cleanup();
    for (const mode of ['text', 'both'] as const) {
      await show(photo, mode);
      expect(screen.getByTestId('item-actions').className).toContain('minmax(6rem,1fr)');
      cleanup();
    }
  });

  it('places Lens and Share after the reveal button and before Trash', async () => {
    await show(photo);
    const names = screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'));
    const at = (name: string) => names.indexOf(name);
    expect(at('Reveal in folder')).toBeGreaterThan(at('Open'));
    expect([at('Google Lens'), at('Share link')]).toEqual([
      at('Reveal in folder') + 1,
      at('Reveal in folder') + 2,
    ]);
    expect(at('Trash')).toBeGreaterThan(at('Share link'));
  });

  it.each([
    [
      'a photo',
      {},
      {
        Open: false,
        'Find related photos': false,
        'Reveal in folder': false,
        'Google Lens': false,
        'Share link': false,
      },
    ],
    [
      'a folder',
      { isFolder: true },
      {
        Open: true,
        'Find related photos': true,
        'Reveal in folder': true,
        'Google Lens': true,
        'Share link': true,
      },
    ],
    ['a file without a parent path', { parentPath: undefined }, { 'Reveal in folder': true }],
  ])('%s: which buttons are disabled; Trash never is', async (_name, over, disabled) => {
    await show({ ...photo, ...over });
    expect(button('Trash').disabled).toBe(false);
    for (const [name, off] of Object.entries(disabled)) expect(button(name).disabled).toBe(off);
  });

  it('Trash in the error colour, set apart; it trashes the item and moves the current one on', async () => {
    await show(photo);
    const trash = button('Trash');
    expect(trash.className).toContain('text-error');
    expect(trash.className).toContain('mt-8');
    selection.setCurrent(source!.items[0]!);
    flushSync();
    await fireEvent.click(trash);
    expect(selection.currentId).toBe(join(album, 'b.jpg'));
    await vi.waitFor(() =>
      expect(source!.items.map((i) => i.filename)).toEqual(['b.jpg', 'c.jpg']),
    );
    // The list changes at once; the file reaches the Trash when the command ends.
    await vi.waitFor(() => expect(existsSync(join(folder!.trash, 'files', 'a.jpg'))).toBe(true));
    expect(existsSync(photo.path)).toBe(false);
  });

  it('Open and Folder hand the file and its folder to the default application', async () => {
    await show({ ...photo, path: join(album, 'b.jpg'), filename: 'b.jpg' });
    await fireEvent.click(button('Open'));
    await fireEvent.click(button('Reveal in folder'));
    await vi.waitFor(async () =>
      expect((await recorder.opened()).sort()).toEqual([album, join(album, 'b.jpg')].sort()),
    );
    expect(errors()).toEqual([]);
  });

  it('a failure to open or reveal is logged and shown as its toast', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const gone = { ...photo, path: join(photo.parentPath!, 'gone.jpg'), filename: 'gone.jpg' };
    await show(gone);
    await fireEvent.click(button('Open'));
    await vi.waitFor(() => expect(errors()).toEqual(['Failed to open file']));
    await fireEvent.click(button('Reveal in folder'));
    await vi.waitFor(() =>
      expect(errors()).toEqual(['Failed to open file', 'Failed to reveal in folder']),
    );
    expect(log.mock.calls.map((c) => c.slice(0, 2))).toEqual([
      ['Failed to open file:', `No such file: ${gone.path}`],
      ['Failed to reveal in folder:', `No such file: ${gone.path}`],
    ]);
  });
});
