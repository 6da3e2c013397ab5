// The welcome page over the real model commands (korvo-ipc) and a loopback hub whose reply
// the test holds back, so the page can be seen in the middle of a download.
import { createHash } from 'node:crypto';
import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { goto } from '$app/navigation';
import { ModelManager } from '$lib/ai/ModelManager.svelte';
import type { ModelEntry } from '$lib/ai/manifest';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import type { PreferencesManager } from '$lib/preferences';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { scriptedAi } from '$lib/components/testing/ai-tasks';
import WelcomePage from './+page.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

const body = Buffer.alloc(256 * 1024, 7);
const digest = createHash('sha256').update(body).digest('hex');

function manifest(sha256: string): ModelEntry[] {
  return [
    {
      name: 'tiny',
      description: 'tiny',
      license: 'MIT',
      hfRepo: 'owner/repo',
      files: [{ hfPath: 'tiny.onnx', localPath: 'tiny/tiny.onnx', sha256, sizeMb: 2.6 }],
    },
  ];
}

describe.skipIf(!korvoIpcAvailable())('welcome page', () => {
  let server: Server;
  let hubUrl: string;
  let ipc: KorvoIpc;
  let prefs: PreferencesManager;
  // The hub sends the first half at once and the rest when the test lets it.
  let held: ServerResponse[] = [];

  beforeAll(async () => {
    server = createServer((req, res) => {
      if (req.url !== '/owner/repo/resolve/main/tiny.onnx') return void res.writeHead(404).end();
      res.writeHead(200, { 'Content-Length': body.length });
      res.write(body.subarray(0, body.length / 2));
      held.push(res);
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    hubUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  beforeEach(async () => {
    ipc = await startKorvoIpc();
    vi.mocked(goto).mockClear();
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(async () => {
    cleanup();
    vi.restoreAllMocks();
    for (const res of held) res.destroy();
    held = [];
    await ipc.close();
  });

  function release() {
    for (const res of held) res.end(body.subarray(body.length / 2));
    held = [];
  }

  async function show(sha256 = digest) {
    const ai = scriptedAi(false, new ModelManager({ models: manifest(sha256), hubUrl }));
    await ai.models.check();
    render(WithContexts, {
      props: {
        component: WelcomePage,
        tasks: ai.parts,
        onpreferences: (p: PreferencesManager) => (prefs = p),
      },
    });
    return ai.models;
  }

  const finishButton = () => screen.getByRole('button', { name: /Finish/ }) as HTMLButtonElement;

  /** Pressing the finishing button sets `welcomed` before it goes home. */
  async function finishesHome() {
    let welcomedWhenLeaving: boolean | undefined;
    vi.mocked(goto).mockImplementation(async () => {
      welcomedWhenLeaving = prefs.get('welcomed');
    });
    await fireEvent.click(finishButton());
    expect(vi.mocked(goto).mock.calls.map((c) => c[0])).toEqual(['/home']);
    expect(welcomedWhenLeaving).toBe(true);
  }

  it('step 1: the logo, the name, the tagline and the four cards; Get Started shows step 2', async () => {
    await show();
    expect(screen.getByRole('img', { name: 'Korvo logo' }).getAttribute('width')).toBe('128');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Korvo');
    expect(screen.getByText('Your AI Photo Organizer')).toBeTruthy();
    const cards = screen
      .getAllByRole('listitem')
      .map((li) => [
        li.querySelector('h2')?.textContent,
        li.querySelector('p')?.textContent,
        !!li.querySelector('svg'),
      ]);
    expect(cards).toEqual([
      ['All your photos in one place', 'Browse photos from local folders on your computer.', true],
      ['Powerful search', 'Find photos by text, date, camera, or visual similarity.', true],
      ['AI-powered organization', 'Face recognition and smart tagging happen automatically.', true],
      ['Non-destructive', 'Your original photos are never modified or moved.', true],
    ]);
    expect(screen.getByRole('img', { name: 'Step 1 of 2' })).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: 'Get Started' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(
      'Recognize Faces & Find Duplicates',
    );
    const text = (document.body.textContent ?? '').replace(/\s+/g, ' ');
    expect(text).toContain(
      'Korvo can automatically recognize faces, find similar-looking photos, and spot duplicates. This is completely optional — you can always turn it on later.',
    );
    expect(text).toContain('Auto-tagging — Tag photos by visual content for search');
    expect(text).toContain('All processing happens on your device');
    expect(text).toContain('~3 MB one-time download');
    expect(text).toContain('You can always change this in Settings.');
    expect(screen.getByRole('img', { name: 'Step 2 of 2' })).toBeTruthy();
    expect(finishButton().textContent?.trim()).toBe('Skip & Finish');
  });

  it('a download: AI on, the finishing button disabled throughout, then "Finish Setup" goes home', async () => {
    const models = await show();
    await fireEvent.click(screen.getByRole('button', { name: 'Get Started' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Enable & Download' }));
    expect(prefs.get('aiEnabled')).toBe(true);
    // Half the file has been sent and the rest is held: the progress shows, nothing can finish.
    await vi.waitFor(() => expect(held.length).toBe(1));
    expect(screen.getByTestId('download-progress').textContent).toMatch(/^Downloading… \d+%/);
    expect(models.isDownloading).toBe(true);
    expect(finishButton().textContent?.trim()).toBe('Skip & Finish');
    expect(finishButton().disabled).toBe(true);

    release();
    await vi.waitFor(() => expect(screen.queryByTestId('models-ready')).not.toBeNull());
    expect(finishButton().textContent?.trim()).toBe('Finish Setup');
    expect(finishButton().disabled).toBe(false);
    expect(prefs.get('aiEnabled')).toBe(true);
    await finishesHome();
  });

  it('a failed download turns AI off, offers Retry and lets the user skip', async () => {
    await show('0'.repeat(64));
    await fireEvent.click(screen.getByRole('button', { name: 'Get Started' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Enable & Download' }));
    await vi.waitFor(() => expect(held.length).toBe(1));
    expect(finishButton().disabled).toBe(true);
    release();
    await vi.waitFor(() => expect(screen.queryByTestId('download-error')).not.toBeNull());
    expect(prefs.get('aiEnabled')).toBe(false);
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
    expect(finishButton().textContent?.trim()).toBe('Skip & Finish');
    expect(finishButton().disabled).toBe(false);
    await finishesHome();
  });
});
