// The action row against the real opener of the shell (korvo-ipc) with a recording default
// application.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import type { Item } from '$lib/db/photo-columns';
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

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ env: recordingOpenerEnv });
  recorder = await installRecordingOpener(dirname(folder.root));
  const album = join(folder.root, 'Album');
  await mkdir(album);
  const path = join(album, 'a.jpg');
  await writeFile(path, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46]));
  photo = { path, filename: 'a.jpg', isFolder: false, parentPath: album, mimeType: 'image/jpeg' };
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  toast.clear();
  vi.restoreAllMocks();
});

function show(item: Item, mode: ActionButtonMode = 'both') {
  render(WithContexts, {
    props: {
      component: ItemActions,
      innerProps: { item },
      onpreferences: (p: PreferencesManager) => p.set('actionButtonMode', mode),
    },
  });
  flushSync();
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const errors = () => toast.toasts.filter((t) => t.level === 'error').map((t) => t.message);

describe.skipIf(!korvoIpcAvailable())('ItemActions', () => {
  it('"icon" mode wraps a centred row; the labelled modes use equal columns of 6 rem or more', () => {
    show(photo, 'icon');
    expect(screen.getByTestId('item-actions').className).toMatch(/flex-wrap.*justify-center/);
    cleanup();
    for (const mode of ['text', 'both'] as const) {
      show(photo, mode);
      expect(screen.getByTestId('item-actions').className).toContain('minmax(6rem,1fr)');
      cleanup();
    }
  });

  it.each([
    ['a photo', {}, { Open: false, 'Reveal in folder': false }],
    ['a folder', { isFolder: true }, { Open: true, 'Reveal in folder': true }],
    [
      'a file without a parent path',
      { parentPath: undefined },
      { Open: false, 'Reveal in folder': true },
    ],
  ])('%s: which buttons are disabled', (_name, over, disabled) => {
    show({ ...photo, ...over });
    for (const [name, off] of Object.entries(disabled)) expect(button(name).disabled).toBe(off);
  });

  it('Open and Folder hand the file and its folder to the default application', async () => {
    show(photo);
    await fireEvent.click(button('Open'));
    await fireEvent.click(button('Reveal in folder'));
    await vi.waitFor(async () =>
      expect((await recorder.opened()).sort()).toEqual([photo.parentPath, photo.path].sort()),
    );
    expect(errors()).toEqual([]);
  });

  it('a failure to open or reveal is logged and shown as its toast', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const gone = { ...photo, path: join(photo.parentPath!, 'gone.jpg'), filename: 'gone.jpg' };
    show(gone);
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
