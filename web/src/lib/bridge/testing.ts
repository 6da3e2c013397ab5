/**
 * Test transport: runs the native commands in the `korvo-ipc` program over its standard
 * input and output (one JSON object per line) and installs it as the bridge's transport, so
 * front-end code under test reaches the same SQLite, value mapping and error texts as the app.
 */
import { isAscii } from 'node:buffer';
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import type { Readable } from 'node:stream';
import { fileURLToPath } from 'node:url';
import { onTestFinished } from 'vitest';
import { dispatchEvent, setTransport, type Transport } from './transport';

/** The program to run: $KORVO_IPC, or the native build's copy in this checkout. */
export function korvoIpcPath(): string {
  const here = dirname(fileURLToPath(import.meta.url));
  return process.env.KORVO_IPC || resolve(here, '../../../../native/build/korvo-ipc');
}

/** Whether the program exists, for tests that skip without it. */
export function korvoIpcAvailable(): boolean {
  return existsSync(korvoIpcPath());
}

export interface KorvoIpc {
  /** The fresh data directory the program was started with. */
  readonly dataDir: string;
  /** The transport talking to this process (already installed in the bridge). */
  readonly transport: Transport;
  /** Resolves with the exit code (or signal name) once the process has ended. */
  readonly exited: Promise<number | string | null>;
  /** Resolves once the process has ended and everything it wrote has been read. */
  readonly closed: Promise<void>;
  /** What the process wrote to its standard error so far. */
  stderr(): string;
  /** Ends the process, removes its data directory and restores the previous transport. */
  close(): Promise<void>;
}

export interface StartOptions {
  /** Program path; defaults to `korvoIpcPath()`. */
  program?: string;
  /** Extra environment variables for the process. */
  env?: Record<string, string>;
  /** Arguments added after `--data-dir DIR`. */
  args?: string[];
}

/**
 * Calls `handle` with each line of `input` (UTF-8, without its line break), the last one also
 * without a newline. Chunks are kept as bytes and decoded once a line is whole: a reply of
 * thousands of rows arrives in many chunks, and decoding and joining each as text cost more
 * than the reply's parse.
 */
export function onLines(input: Readable, handle: (line: string) => void): void {
  let pieces: Buffer[] = [];
  const emit = (bytes: Buffer) => {
    const end =
      bytes.length > 0 && bytes[bytes.length - 1] === 0x0d ? bytes.length - 1 : bytes.length;
    const text = bytes.subarray(0, end);
    // ASCII reads the same as Latin-1, whose decoding is a plain copy, several times cheaper
    // than UTF-8's for a reply of a megabyte or more.
    handle(text.toString(isAscii(text) ? 'latin1' : 'utf8'));
  };
  input.on('data', (chunk: Buffer) => {
    let start = 0;
    for (let nl = chunk.indexOf(0x0a); nl !== -1; nl = chunk.indexOf(0x0a, start)) {
      const tail = chunk.subarray(start, nl);
      emit(pieces.length === 0 ? tail : Buffer.concat([...pieces, tail]));
      pieces = [];
      start = nl + 1;
    }
    if (start < chunk.length) pieces.push(chunk.subarray(start));
  });
  input.on('end', () => {
    if (pieces.length > 0) emit(Buffer.concat(pieces));
    pieces = [];
  });
}

type Pending = { cmd: string; resolve: (v: unknown) => void; reject: (e: string) => void };

// The reply to this command never comes: the process ends instead.
const NO_REPLY = new Set(['reset_app_data']);

export async function startKorvoIpc(options: StartOptions = {}): Promise<KorvoIpc> {
  const program = options.program ?? korvoIpcPath();
  const dataDir = await mkdtemp(join(tmpdir(), 'korvo-ipc-'));
  const child: ChildProcessWithoutNullStreams = spawn(
    program,
    ['--data-dir', dataDir, ...(options.args ?? [])],
    // A run started for tests: model downloads may come from a stand-in hub on loopback.
    {
      env: { ...process.env, KORVO_TEST_LOOPBACK_HUB: '1', ...options.env },
      stdio: ['pipe', 'pipe', 'pipe'],
    },
  );

  try {
    await new Promise<void>((resolve, reject) => {
      child.once('spawn', resolve);
      child.once('error', reject);
    });
  } catch (e) {
    await rm(dataDir, { recursive: true, force: true });
    throw new Error(`korvo-ipc could not run (${program}): ${(e as Error).message}`, {
      cause: e,
    });
  }

  const pending = new Map<number, Pending>();
  let nextId = 1;
  let stderr = '';
  let ended: string | undefined;

  const exited = new Promise<number | string | null>((resolve) => {
    child.on('exit', (code, signal) => {
      ended = `korvo-ipc exited (${signal ?? code})${stderr ? `: ${stderr.trim().slice(-2000)}` : ''}`;
      failPending(ended);
      resolve(signal ?? code);
    });
  });

  const closed = new Promise<void>((resolve) => child.on('close', () => resolve()));

  function failPending(reason: string) {
    for (const [id, call] of pending) {
      if (NO_REPLY.has(call.cmd)) continue;
      pending.delete(id);
      call.reject(reason);
    }
  }

  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk: string) => {
    stderr += chunk;
  });
  // Writes after the process ended surface through the pending call, not as a crash.
  child.stdin.on('error', () => {});

  onLines(child.stdout, (line) => {
    if (!line.trim()) return;
    let message: {
      id?: number;
      ok?: boolean;
      value?: unknown;
      error?: unknown;
      event?: string;
      payload?: unknown;
    };
    try {
      message = JSON.parse(line);
    } catch {
      console.warn('[korvo-ipc] unreadable line:', line);
      return;
    }
    if (typeof message.event === 'string') {
      dispatchEvent(message.event, message.payload);
      return;
    }
    const call = message.id === undefined ? undefined : pending.get(message.id);
    if (!call) {
      console.warn('[korvo-ipc] reply to no call:', line);
      return;
    }
    pending.delete(message.id as number);
    if (message.ok) call.resolve(message.value);
    else
      call.reject(
        typeof message.error === 'string' ? message.error : JSON.stringify(message.error),
      );
  });

  const transport: Transport = (cmd, args) =>
    new Promise((resolve, reject) => {
      if (ended) {
        reject(ended);
        return;
      }
      const id = nextId++;
      pending.set(id, { cmd, resolve, reject });
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });

  const previous = setTransport(transport);

  async function close() {
    setTransport(previous);
    if (!ended) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    await rm(dataDir, { recursive: true, force: true });
  }

  return { dataDir, transport, exited, closed, stderr: () => stderr, close };
}

export interface TrackedCalls {
  /**
   * Resolves once no call is waiting for its answer and what the answers set off without
   * another call has run: whatever the test set off before has come to its end.
   */
  settled(): Promise<void>;
  /** How many calls are waiting for their answer now. */
  readonly open: number;
}

// Taken before a test can install fake timers.
const realSetTimeout = globalThis.setTimeout;

/**
 * Resolves after what is already settled has run its continuations: those are microtasks, and
 * a macrotask turn comes after all of them.
 */
export function afterMicrotasks(): Promise<void> {
  return new Promise((resolve) => realSetTimeout(resolve, 0));
}

/** Follows the calls sent to the native side from now until the test ends. */
export function trackCalls(): TrackedCalls {
  let open = 0;
  let answered = () => {};
  const tracker: Transport = async (cmd, args) => {
    open++;
    try {
      return await inner(cmd, args);
    } finally {
      open--;
      answered();
    }
  };
  const inner = setTransport(tracker);
  // Taken away when the test ends, unless a later wrapper was put over it and is still there.
  onTestFinished(() => {
    const current = setTransport(inner);
    if (current !== tracker) setTransport(current);
  });
  return {
    async settled() {
      for (;;) {
        await afterMicrotasks();
        if (open === 0) return;
        await new Promise<void>((resolve) => (answered = resolve));
      }
    },
    get open() {
      return open;
    },
  };
}
