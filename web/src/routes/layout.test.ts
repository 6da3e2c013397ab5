import { cleanup, render, screen } from '@testing-library/svelte';
import { createRawSnippet, flushSync, tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { init } from '$lib/app/startup';
import { createPreferencesContext } from '$lib/preferences';
import { toast } from '$lib/toast';
import Layout from './+layout.svelte';

vi.mock('$lib/app/startup', () => ({ init: vi.fn() }));

const children = createRawSnippet(() => ({ render: () => '<p>page body</p>' }));

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Starts the layout with an `init` that publishes the preferences and waits for the test. */
function start() {
  const startup = deferred();
  let signal: AbortSignal | undefined;
  vi.mocked(init).mockImplementation((s) => {
    signal = s;
    createPreferencesContext();
    return startup.promise;
  });
  const view = render(Layout, { props: { children } });
  return { startup, view, signal: () => signal };
}

async function settled() {
  await new Promise((r) => setTimeout(r, 0));
  await tick();
  flushSync();
}

const heading = () => screen.queryByRole('heading', { name: 'Failed to start Korvo' });

beforeEach(() => {
  window.matchMedia = vi.fn().mockReturnValue({
    matches: false,
    addEventListener: () => {},
    removeEventListener: () => {},
  });
  document.documentElement.removeAttribute('data-theme');
});

afterEach(() => {
  cleanup();
  toast.clear();
  vi.mocked(init).mockReset();
});

describe('root layout', () => {
  it('names the window and shows nothing while start-up runs', () => {
    start();
    expect(document.title).toBe('Korvo');
    expect(screen.queryByText('page body')).toBeNull();
    expect(heading()).toBeNull();
  });

  it('shows the theme, the page and the notifications once start-up is done', async () => {
    const { startup } = start();
    toast.info('raised during start-up');
    startup.resolve();
    await settled();
    expect(screen.getByText('page body')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Notifications' }).textContent).toContain(
      'raised during start-up',
    );
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });

  it('shows only the failure page with a native error string', async () => {
    const { startup } = start();
    toast.info('not shown');
    startup.reject('no such column: id');
    await settled();
    expect(heading()).toBeTruthy();
    expect(screen.getByText('An unexpected error occurred during initialization.')).toBeTruthy();
    expect(screen.getByTestId('startup-error-details').textContent).toBe('no such column: id');
    expect(screen.queryByText('page body')).toBeNull();
    expect(screen.queryByRole('region', { name: 'Notifications' })).toBeNull();
  });

  it('leads with what to fix, not the reset, for a library it may not write', async () => {
    const cases = [
      {
        cause: 'the library file is read-only: /d/korvo.db',
        message: 'The library file may not be written: /d/korvo.db',
        fix: 'chmod u+rw "/d/korvo.db"',
      },
      {
        cause: "the library's folder is read-only: /d",
        message: 'The folder of the library may not be written: /d',
        fix: 'chmod u+rwx "/d"',
      },
      {
        cause: 'the library file is on a read-only file system: /ro/korvo.db',
        message: 'The library file is on a read-only file system: /ro/korvo.db',
        fix: 'Mount that file system writable',
      },
      {
        cause: 'the library file may not be read: /d/korvo.db',
        message: 'The library file may not be read: /d/korvo.db',
        fix: 'chmod u+rw "/d/korvo.db"',
      },
    ];
    for (const c of cases) {
      const { startup } = start();
      const native = `Database init failed: Failed to open database: ${c.cause}`;
      startup.reject(native);
      await settled();
      expect(screen.getByText(c.message)).toBeTruthy();
      expect(screen.getByTestId('startup-error-fix').textContent).toContain(c.fix);
      expect(screen.getByTestId('startup-error-details').textContent).toBe(native);
      // The reset is still there, folded away behind its own summary.
      const reset = screen.getByRole('button', { name: 'Reset Korvo Data & Exit' });
      expect(reset.closest('details')?.open).toBe(false);
      cleanup();
    }
  });

  it('leads with the reset for a library that is broken', async () => {
    const { startup } = start();
    startup.reject('Database init failed: Failed to set pragmas: file is not a database');
    await settled();
    expect(screen.queryByTestId('startup-error-fix')).toBeNull();
    const reset = screen.getByRole('button', { name: 'Reset Korvo Data & Exit' });
    expect(reset.closest('details')).toBeNull();
  });

  it("shows an exception's message and its stack", async () => {
    const { startup } = start();
    const error = new Error('store file could not be opened');
    startup.reject(error);
    await settled();
    expect(screen.getByText('store file could not be opened')).toBeTruthy();
    expect(screen.getByTestId('startup-error-details').textContent).toBe(error.stack);
  });

  it('aborts the start-up signal when it goes away', () => {
    const { view, signal } = start();
    expect(signal()?.aborted).toBe(false);
    view.unmount();
    expect(signal()?.aborted).toBe(true);
  });
});
