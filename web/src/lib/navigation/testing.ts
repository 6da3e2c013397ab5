/** Fixtures for navigation tests: folders and roots in a real library (korvo-ipc). */
import { setTransport, type Transport } from '$lib/bridge';
import { execute } from '$lib/db/client';
import { openTestLibrary, type TestLibrary } from '$lib/search/testing';

export interface RootFixture {
  rootPath: string;
  displayName: string;
}

/**
 * A library with these roots and entries; a path ending in "/" is a folder. Undefined when
 * korvo-ipc is not built.
 */
export async function openFolderLibrary(
  roots: readonly RootFixture[],
  entries: readonly string[],
): Promise<TestLibrary | undefined> {
  const library = await openTestLibrary();
  if (!library) return undefined;
  for (const [i, root] of roots.entries())
    await execute('INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)', [
      root.rootPath,
      root.displayName,
      new Date(Date.UTC(2024, 0, 1, 0, i)).toISOString(),
    ]);
  await addEntries(library, entries);
  return library;
}

export function addEntries(library: TestLibrary, entries: readonly string[]): Promise<void> {
  return library.add(
    entries.map((e) => (e.endsWith('/') ? { path: e.slice(0, -1), isFolder: true } : { path: e })),
  );
}

/**
 * Wraps the installed transport so that the replies to the calls `hold` picks are kept back
 * until released: the command runs at once, its answer arrives late.
 */
export function holdReplies(hold: (cmd: string, args: Record<string, unknown>) => boolean) {
  const releases: (() => void)[] = [];
  let inner: Transport = async () => undefined;
  const wrapper: Transport = async (cmd, args) => {
    const reply = inner(cmd, args);
    if (!hold(cmd, args)) return reply;
    const settled = await reply.then(
      (value) => ({ ok: true as const, value }),
      (error: unknown) => ({ ok: false as const, error }),
    );
    await new Promise<void>((r) => releases.push(r));
    if (settled.ok) return settled.value;
    throw settled.error;
  };
  inner = setTransport(wrapper);
  return {
    /** How many replies are being held. */
    get held() {
      return releases.length;
    },
    releaseAll() {
      for (const r of releases.splice(0)) r();
    },
    restore() {
      setTransport(inner);
    },
  };
}
