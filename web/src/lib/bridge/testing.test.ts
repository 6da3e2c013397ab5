// The pipe transport itself, driven by a small stand-in program that speaks the same line
// protocol, so that its routing holds whatever state the native build is in.
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { invoke, listen } from './transport';
import { PassThrough } from 'node:stream';
import { onLines, startKorvoIpc } from './testing';

const PROGRAM = `#!/usr/bin/env node
const dataDir = process.argv[process.argv.indexOf('--data-dir') + 1];
const out = (o) => process.stdout.write(JSON.stringify(o) + '\\n');
require('node:readline').createInterface({ input: process.stdin }).on('line', (line) => {
  const { id, cmd, args } = JSON.parse(line);
  if (cmd === 'echo') out({ id, ok: true, value: args });
  else if (cmd === 'dataDir') out({ id, ok: true, value: dataDir });
  else if (cmd === 'fail') out({ id, ok: false, error: args.text });
  else if (cmd === 'slow') setTimeout(() => out({ id, ok: true, value: 'slow' }), 100);
  else if (cmd === 'emit') { out({ event: args.name, payload: args.payload }); out({ id, ok: true, value: null }); }
  else if (cmd === 'garbage') { process.stdout.write('not json\\n'); out({ id, ok: true, value: 1 }); }
  else if (cmd === 'reset_app_data' || cmd === 'die') process.exit(3);
});
`;

describe('korvo-ipc pipe transport', () => {
  let dir: string;
  let program: string;

  beforeAll(async () => {
    dir = await mkdtemp(join(tmpdir(), 'korvo-fake-ipc-'));
    program = join(dir, 'fake-ipc');
    await writeFile(program, PROGRAM);
    await chmod(program, 0o755);
  });
  afterAll(async () => {
    await rm(dir, { recursive: true, force: true });
  });

  it('installs itself, matches replies by id and routes events', async () => {
    const ipc = await startKorvoIpc({ program });
    try {
      expect(existsSync(ipc.dataDir)).toBe(true);
      await expect(invoke('dataDir')).resolves.toBe(ipc.dataDir);
      const slow = invoke('slow');
      await expect(invoke('echo', { a: [1, 2] })).resolves.toEqual({ a: [1, 2] });
      await expect(slow).resolves.toBe('slow');
      await expect(invoke('fail', { text: 'Lock error: x' })).rejects.toBe('Lock error: x');

      const seen: unknown[] = [];
      const unlisten = await listen('fs://change', (p) => seen.push(p));
      await invoke('emit', { name: 'fs://change', payload: { kind: 'create' } });
      expect(seen).toEqual([{ kind: 'create' }]);
      unlisten();
    } finally {
      await ipc.close();
    }
    expect(existsSync(ipc.dataDir)).toBe(false);
    // The webview channel is back once closed.
    await expect(invoke('echo')).rejects.toBe('IPC is not available in this window');
  });

  it('skips lines it cannot read', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const ipc = await startKorvoIpc({ program });
    try {
      await expect(invoke('garbage')).resolves.toBe(1);
      expect(warn).toHaveBeenCalledWith('[korvo-ipc] unreadable line:', 'not json');
    } finally {
      await ipc.close();
      warn.mockRestore();
    }
  });

  it('fails pending and later calls when the process ends, except reset_app_data', async () => {
    const ipc = await startKorvoIpc({ program });
    let reset = 'pending';
    void invoke('reset_app_data').then(
      () => (reset = 'resolved'),
      () => (reset = 'rejected'),
    );
    const slow = invoke('slow');
    await expect(slow).rejects.toMatch(/^korvo-ipc exited \(3\)/);
    await expect(ipc.exited).resolves.toBe(3);
    await expect(invoke('echo')).rejects.toMatch(/^korvo-ipc exited/);
    expect(reset).toBe('pending');
    await ipc.close();
  });

  it('splits lines on bytes, so a character cut between chunks arrives whole', async () => {
    const input = new PassThrough();
    const lines: string[] = [];
    onLines(input, (line) => lines.push(line));
    const euro = Buffer.from('\u20ac');
    input.write(Buffer.concat([Buffer.from('{"a":"'), euro.subarray(0, 1)]));
    input.write(Buffer.concat([euro.subarray(1), Buffer.from('"}\r\n\nx')]));
    input.write('y\nlast');
    input.end();
    await new Promise((resolve) => input.on('end', resolve));
    expect(lines).toEqual(['{"a":"\u20ac"}', '', 'xy', 'last']);
  });

  it('rejects at start when the program cannot run', async () => {
    await expect(startKorvoIpc({ program: join(dir, 'missing') })).rejects.toThrow(
      /korvo-ipc could not run/,
    );
  });
});
