// The find menu over a real library (korvo-ipc): its entries, searches and the AI gate.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { execute } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { addFaces, addPeople } from '$lib/faces/fixture';
import { trackCalls } from '$lib/bridge/testing';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { closeAiGatePrompt, getAiGatePromptOpen } from '$lib/ai/gate.svelte';
import type { PreferencesManager } from '$lib/preferences';
import { parse, readNear } from '$lib/search/parser';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { holdReplies, scriptedAi, sqlCall } from '$lib/components/testing/ai-tasks';
import FindMenu from './FindMenu.svelte';

const goto = vi.hoisted(() => vi.fn(async (url: string, options?: unknown) => void [url, options]));
vi.mock('$app/navigation', () => ({ goto, replaceState: vi.fn() }));

let folder: GrantedFolder | undefined;
const items: Record<string, Item> = {};

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
  const place: Record<string, [number, number] | undefined> = {
    'group.jpg': [1 / 3, -0.1 - 0.2],
    'alone.jpg': undefined,
  };
  for (const name of Object.keys(place)) {
    const path = `${folder.root}/${name}`;
    const at = place[name];
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, created_at, updated_at) ' +
        "VALUES (?, ?, 0, ?, 'image/jpeg', 'then', 'then')",
      [path, name, folder.root],
    );
    items[name] = {
      path,
      filename: name,
      isFolder: false,
      mimeType: 'image/jpeg',
      latitude: at?.[0],
      longitude: at?.[1],
    };
  }
  await addPeople([
    { id: 'p1', name: 'Anna', named: true },
    { id: 'p2', name: 'Person 1' },
  ]);
  const group = items['group.jpg']!.path;
  await addFaces([
    { id: 'f1', photo: group, person: 'p1', box: [0.1, 0.1, 0.1, 0.1] },
    { id: 'f2', photo: group, box: [0.3, 0.1, 0.1, 0.1] },
    { id: 'f3', photo: group, person: 'p1', box: [0.5, 0.1, 0.1, 0.1] },
    { id: 'f4', photo: group, person: 'p2', box: [0.7, 0.1, 0.1, 0.1] },
    { id: 'f5', photo: items['alone.jpg']!.path, box: [0.1, 0.1, 0.1, 0.1] },
  ]);
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  goto.mockClear();
  closeAiGatePrompt();
});

function show(name: string, options: { ready?: boolean; scope?: string } = {}) {
  const view = render(WithContexts, {
    props: {
      component: FindMenu,
      innerProps: { item: items[name] },
      tasks: scriptedAi(options.ready ?? true).parts,
      scope: () => options.scope,
      onpreferences: (p: PreferencesManager) => p.set('aiEnabled', true),
    },
  });
  return { show: (next: string) => view.rerender({ innerProps: { item: items[next] } }) };
}

async function openMenu() {
  await fireEvent.click(screen.getByRole('button', { name: 'Find related photos' }));
}

function entries() {
  return screen.getAllByRole('menuitem').map((e) => {
    const [label, hint] = [...e.children].map((c) => c.textContent?.trim() || c.tagName);
    return [label, hint ?? '', (e as HTMLButtonElement).disabled ? 'disabled' : 'enabled'];
  });
}

/** The search text and scope of the one navigation made. */
function searched() {
  expect(goto).toHaveBeenCalledOnce();
  const [url, options] = goto.mock.calls[0]!;
  expect(options).toEqual({});
  const params = new URL(url, 'korvo://localhost').searchParams;
  return { q: params.get('q'), scope: params.get('scope') };
}

describe.skipIf(!korvoIpcAvailable())('FindMenu', () => {
  it('hints and enabling with AI ready, on a photo with a place and grouped faces', async () => {
    show('group.jpg');
    await openMenu();
    await vi.waitFor(() =>
      expect(entries()).toEqual([
        ['Duplicates', '', 'enabled'],
        ['Similar', '', 'enabled'],
        ['Same Place', '~100m', 'enabled'],
        ['Nearby', '~5km', 'enabled'],
        ['Same People', '', 'enabled'],
      ]),
    );
  });

  it('AI ready, no place and no grouped face: the place entries and Same People are disabled', async () => {
    const calls = trackCalls();
    show('alone.jpg');
    await openMenu();
    await calls.settled();
    expect(entries().map((e) => e[2])).toEqual([
      'enabled',
      'enabled',
      'disabled',
      'disabled',
      'disabled',
    ]);
  });

  it('AI not ready: a download icon on the AI entries, which open the set-up prompt and do nothing else', async () => {
    show('alone.jpg', { ready: false });
    await openMenu();
    expect(entries().map((e) => e[1])).toEqual(['svg', 'svg', '~100m', '~5km', 'svg']);
    expect(entries()[4]![2]).toBe('enabled');
    for (const label of ['Same People', 'Duplicates', 'Similar']) {
      closeAiGatePrompt();
      await fireEvent.click(screen.getByRole('menuitem', { name: new RegExp(`^${label}`) }));
      expect(getAiGatePromptOpen()).toBe(true);
      expect(screen.queryByRole('menu')).toBeNull();
      await openMenu();
    }
    expect(goto).not.toHaveBeenCalled();
  });

  it.each([
    ['Duplicates', (path: string) => ({ duplicates: path })],
    ['Similar', (path: string) => ({ similar: path })],
    ['Same People', () => ({ personIds: ['p1', 'p2'] })],
  ])('%s searches within the scope as a new entry', async (label, expected) => {
    const calls = trackCalls();
    show('group.jpg', { scope: folder!.root });
    await openMenu();
    await vi.waitFor(() => expect(screen.getAllByRole('menuitem')).toHaveLength(5));
    await calls.settled();
    await fireEvent.click(screen.getByRole('menuitem', { name: new RegExp(`^${label}`) }));
    const { q, scope } = searched();
    expect(parse(q!)).toEqual({ ok: true, value: expected(items['group.jpg']!.path) });
    expect(scope).toBe(folder!.root);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it.each([
    ['Same Place', 100],
    ['Nearby', 5000],
  ])('%s: the coordinates in their shortest round-trip form', async (label, radius) => {
    show('group.jpg');
    await openMenu();
    await fireEvent.click(screen.getByRole('menuitem', { name: new RegExp(`^${label}`) }));
    const { q, scope } = searched();
    expect(q).toBe(`near:0.3333333333333333,-0.30000000000000004,${radius}`);
    expect(readNear(q!.slice('near:'.length))).toEqual({
      latitude: 1 / 3,
      longitude: -0.1 - 0.2,
      radius,
    });
    expect(scope).toBeNull();
  });

  it('a late face list of the previous photo is not used for the next one', async () => {
    const facesOfGroup = holdReplies(
      sqlCall('FROM faces f LEFT JOIN people', items['group.jpg']!.path),
    );
    const view = show('group.jpg');
    await vi.waitFor(() => expect(facesOfGroup.count).toBe(1));
    facesOfGroup.stop();
    // Follows the calls below the held one: the next photo's own list comes first.
    const calls = trackCalls();
    await view.show('alone.jpg');
    flushSync();
    await calls.settled();
    await facesOfGroup.release();
    await openMenu();
    expect(entries()[4]).toEqual(['Same People', '', 'disabled']);
  });
});
