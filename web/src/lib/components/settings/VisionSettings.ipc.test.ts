// The on-device AI card over the real model commands and library (korvo-ipc), a loopback hub
// and scripted message-box answers.
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { appendFile, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { ModelManager } from '$lib/ai/ModelManager.svelte';
import type { ModelEntry } from '$lib/ai/manifest';
import { execute, query } from '$lib/db/client';
import { addFaces, addPeople } from '$lib/faces/fixture';
import { korvoIpcAvailable, startKorvoIpc, trackCalls, type KorvoIpc } from '$lib/bridge/testing';
import { initDatabase } from '$lib/db/migrations';
import type { PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { scriptedAi, type ScriptedAi } from '$lib/components/testing/ai-tasks';
import TagsSection from '$lib/components/sections/TagsSection.svelte';
import VisionSettings from './VisionSettings.svelte';
import { DELETE_TEXT, DELETE_TITLE } from './on-device-ai';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

const body = Buffer.from('a small model');
const digest = createHash('sha256').update(body).digest('hex');

function manifest(sha256: string): ModelEntry[] {
  return [
    {
      name: 'tiny',
      description: 'tiny',
      license: 'MIT',
      hfRepo: 'owner/repo',
      files: [{ hfPath: 'tiny.onnx', localPath: 'tiny/tiny.onnx', sha256, sizeMb: 0.01 }],
    },
  ];
}

const ANALYSIS_TABLES = ['photos_ai', 'faces', 'people', 'photo_embeddings', 'face_embeddings'];

describe.skipIf(!korvoIpcAvailable())('VisionSettings', () => {
  let server: Server;
  let hubUrl: string;
  let ipc: KorvoIpc;
  let answers: string;
  let prefs: PreferencesManager;
  let ai: ScriptedAi;

  beforeAll(async () => {
    server = createServer((req, res) => {
      if (req.url !== '/owner/repo/resolve/main/tiny.onnx') return void res.writeHead(404).end();
      res.writeHead(200, { 'Content-Length': body.length }).end(body);
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    hubUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  beforeEach(async () => {
    answers = join(await mkdtemp(join(tmpdir(), 'korvo-answers-')), 'answers');
    await writeFile(answers, '');
    ipc = await startKorvoIpc({ env: { KORVO_DIALOG_ANSWERS: answers } });
    await initDatabase();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(async () => {
    cleanup();
    toast.clear();
    vi.restoreAllMocks();
    await ipc.close();
    await rm(dirname(answers), { recursive: true, force: true });
  });

  function show(sha256 = digest) {
    ai = scriptedAi(false, new ModelManager({ models: manifest(sha256), hubUrl }));
    render(WithContexts, {
      props: {
        component: VisionSettings,
        tasks: ai.parts,
        onpreferences: (p: PreferencesManager) => (prefs = p),
      },
    });
  }

  const modelFile = () => join(ipc.dataDir, 'models', 'tiny', 'tiny.onnx');

  async function enable() {
    await fireEvent.click(screen.getByRole('button', { name: 'Enable & Download' }));
    await vi.waitFor(() => expect(screen.queryByTestId('models-ready')).not.toBeNull());
  }

  /** A library with one analysed photo: its row, vector, tags, a face and a person. */
  async function analysedLibrary() {
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, created_at, updated_at) ' +
        "VALUES ('/lib/a.jpg', 'a.jpg', 0, '/lib', 'image/jpeg', 'then', 'then')",
    );
    await execute("INSERT INTO photos_ai (path, tags) VALUES ('/lib/a.jpg', '[\"beach\"]')");
    await execute(
      'INSERT INTO photo_embeddings (rowid, embedding) VALUES ' +
        "((SELECT rowid FROM photos WHERE path = '/lib/a.jpg'), vec_f32(?))",
      [JSON.stringify(new Array(768).fill(0.01))],
    );
    await addPeople([{ id: 'p1', name: 'Anna', named: true }]);
    await addFaces([
      { id: 'f1', photo: '/lib/a.jpg', person: 'p1', embedding: new Array(128).fill(0.1) },
    ]);
  }

  async function counts() {
    const out: Record<string, number> = {};
    for (const table of ANALYSIS_TABLES)
      out[table] = (await query<{ n: number }>(`SELECT COUNT(*) FROM ${table}`, [], ['n']))[0]!.n;
    return out;
  }

  it('the card: heading, anchor, title, features with details and the privacy line', () => {
    show();
    expect(screen.getByRole('heading', { name: 'Vision' }).querySelector('svg')).not.toBeNull();
    const card = document.getElementById('ai-on-device')!;
    expect(card.textContent).toContain('On-device AI');
    expect(card.textContent).toContain(
      'Face recognition, auto-tagging, visual search, and duplicate detection',
    );
    expect(card.textContent).toContain('Auto-tagging — Tag photos by visual content for search');
    expect(card.textContent).toContain(
      'All processing happens on your device — photos never leave your computer',
    );
  });

  it('Enable & Download turns AI on and downloads the models', async () => {
    show();
    await enable();
    expect(prefs.get('aiEnabled')).toBe(true);
    expect(existsSync(modelFile())).toBe(true);
    expect(screen.getByTestId('models-ready').textContent).toContain(
      'Delete models and clear results',
    );
  });

  it('a failed download turns AI off again and offers Retry', async () => {
    show('0'.repeat(64));
    await fireEvent.click(screen.getByRole('button', { name: 'Enable & Download' }));
    await vi.waitFor(() => expect(screen.queryByTestId('download-error')).not.toBeNull());
    expect(screen.getByTestId('download-error').textContent).toContain('SHA-256 checksum mismatch');
    expect(prefs.get('aiEnabled')).toBe(false);
    expect(screen.getByRole('button', { name: 'Retry' })).not.toBeNull();
  });

  it('refusing the deletion changes nothing', async () => {
    show();
    await enable();
    await analysedLibrary();
    await appendFile(answers, 'false\n');
    const calls = trackCalls();
    await fireEvent.click(screen.getByRole('button', { name: 'Delete models and clear results' }));
    await calls.settled();
    expect(prefs.get('aiEnabled')).toBe(true);
    expect(existsSync(modelFile())).toBe(true);
    expect(Object.values(await counts())).toEqual([1, 1, 1, 1, 1]);
    expect(screen.queryByTestId('models-ready')).not.toBeNull();
  });

  it('confirmed: the task stops, the results and models go, and the tags section says so', async () => {
    show();
    await enable();
    await analysedLibrary();
    await vi.waitFor(() => expect(ai.active).toBe(true));
    await appendFile(answers, 'true\n');
    await fireEvent.click(screen.getByRole('button', { name: 'Delete models and clear results' }));
    await vi.waitFor(() =>
      expect(screen.getByRole('button', { name: 'Enable & Download' })).not.toBeNull(),
    );
    expect(prefs.get('aiEnabled')).toBe(false);
    expect(ai.active).toBe(false);
    expect(existsSync(modelFile())).toBe(false);
    expect(await counts()).toEqual(Object.fromEntries(ANALYSIS_TABLES.map((t) => [t, 0])));
    expect(
      await query('SELECT rowid FROM photos_fts WHERE photos_fts MATCH ?', ['beach'], ['rowid']),
    ).toEqual([]);
    cleanup();
    render(WithContexts, {
      props: {
        component: TagsSection,
        innerProps: {
          item: { path: '/lib/a.jpg', filename: 'a.jpg', isFolder: false, mimeType: 'image/jpeg' },
        },
        tasks: ai.parts,
      },
    });
    await vi.waitFor(() =>
      expect(screen.getByTestId('tags-empty').textContent?.trim()).toBe(
        'Enable on-device AI in Settings to auto-tag photos',
      ),
    );
  });

  it('a failing clear shows its toast, keeps AI off and leaves the models', async () => {
    show();
    await enable();
    await analysedLibrary();
    await execute(
      "CREATE TRIGGER keep_people BEFORE DELETE ON people BEGIN SELECT RAISE(ABORT, 'kept'); END",
    );
    await appendFile(answers, 'true\n');
    await fireEvent.click(screen.getByRole('button', { name: 'Delete models and clear results' }));
    await vi.waitFor(() =>
      expect(toast.toasts.map((t) => [t.level, t.message])).toEqual([
        ['error', 'Failed to clear on-device AI data'],
      ]),
    );
    expect(prefs.get('aiEnabled')).toBe(false);
    expect(existsSync(modelFile())).toBe(true);
    expect(screen.queryByTestId('models-ready')).not.toBeNull();
  });

  it('the confirmation asked for is a warning with the exact title and text', async () => {
    // The scripted box answers without showing; the command's arguments are what the shell gets.
    const { setTransport } = await import('$lib/bridge');
    const calls: unknown[] = [];
    const inner = setTransport((cmd, args) => {
      if (cmd.startsWith('plugin:dialog')) calls.push([cmd, args]);
      return inner(cmd, args);
    });
    try {
      show();
      await enable();
      await appendFile(answers, 'false\n');
      await fireEvent.click(
        screen.getByRole('button', { name: 'Delete models and clear results' }),
      );
      await vi.waitFor(() => expect(calls).toHaveLength(1));
      expect(calls[0]).toEqual([
        'plugin:dialog|confirm',
        { message: DELETE_TEXT, title: DELETE_TITLE, kind: 'warning' },
      ]);
    } finally {
      setTransport(inner);
    }
  });
});
