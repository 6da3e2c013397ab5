import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport, type Transport } from '$lib/bridge';
import { base64ToBytes, bytesToBase64 } from './base64';
import * as dialog from './dialog';
import { fetch } from './http';
import * as fs from './fs-plugin';
import * as updater from './updater';

type Call = { cmd: string; args: Record<string, unknown> };

let calls: Call[];
let answer: (call: Call) => unknown;
let previous: Transport;

beforeEach(() => {
  calls = [];
  answer = () => null;
  previous = setTransport(async (cmd, args) => {
    const call = { cmd, args };
    calls.push(call);
    return answer(call);
  });
});

afterEach(() => {
  setTransport(previous);
});

describe('base64', () => {
  it('round-trips every byte value and large buffers', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64ToBytes(bytesToBase64(all))).toEqual(all);
    const big = new Uint8Array(200_000).map((_, i) => (i * 7) & 0xff);
    expect(base64ToBytes(bytesToBase64(big))).toEqual(big);
    expect(bytesToBase64(new Uint8Array())).toBe('');
  });
});

describe('fs', () => {
  it('turns times into dates and whole files into bytes', async () => {
    answer = ({ cmd }) =>
      cmd === 'plugin:fs|stat'
        ? {
            isFile: true,
            isDirectory: false,
            isSymlink: false,
            size: 3,
            mtime: 1705329045123,
            atime: null,
            mode: 0o100644,
            readonly: false,
          }
        : btoa('\x00\x01\xff');
    const info = await fs.stat('/p/a.jpg');
    expect(info.mtime?.toISOString()).toBe('2024-01-15T14:30:45.123Z');
    expect(info.atime).toBeNull();
    expect(await fs.readFile('/p/a.jpg')).toEqual(new Uint8Array([0, 1, 255]));
    await fs.rename('/p/a.jpg', '/p/b.jpg');
    expect(calls.map((c) => c.cmd)).toEqual([
      'plugin:fs|stat',
      'plugin:fs|read_file',
      'plugin:fs|rename',
    ]);
    expect(calls[2]!.args).toEqual({ oldPath: '/p/a.jpg', newPath: '/p/b.jpg' });
  });
});

describe('dialog', () => {
  it('takes a plain string as the title', async () => {
    answer = () => true;
    expect(await dialog.ask('Remove?', 'Remove Folder')).toBe(true);
    await dialog.confirm('Sure?', { title: 'Reset', kind: 'warning' });
    expect(calls[0]!.args).toEqual({ message: 'Remove?', title: 'Remove Folder' });
    expect(calls[1]!.args).toEqual({ message: 'Sure?', title: 'Reset', kind: 'warning' });
  });
});

describe('http fetch', () => {
  const ok = (body = '', status = 200) => ({
    status,
    statusText: status === 200 ? 'OK' : '',
    url: 'https://store.example.net/k',
    headers: [['ETag', '"abc"']] as [string, string][],
    body: btoa(body),
  });

  it('sends each kind of body as Base64 with its headers', async () => {
    answer = () => ok('done');
    const bytes = new Uint8Array([0, 1, 2, 255]);
    const cases: [string, RequestInit['body'] | Uint8Array, Uint8Array][] = [
      ['string', 'hé', new TextEncoder().encode('hé')],
      ['bytes', bytes, bytes],
      ['sub-view', bytes.subarray(1, 3), new Uint8Array([1, 2])],
      ['ArrayBuffer', bytes.buffer, bytes],
      ['Blob', new Blob([bytes], { type: 'image/jpeg' }), bytes],
    ];
    for (const [, body, expected] of cases) {
      calls = [];
      const r = await fetch('https://store.example.net/k', {
        method: 'put',
        body: body as never,
        headers: { 'X-Amz-Date': 'd' },
      });
      expect(await r.text()).toBe('done');
      const args = calls[0]!.args;
      expect(args.method).toBe('PUT');
      expect([...base64ToBytes(args.body as string)]).toEqual([...expected]);
      expect(args.headers).toContainEqual(['x-amz-date', 'd']);
    }
    const last = await fetch('https://store.example.net/k', {
      body: new Blob(['x'], { type: 'image/png' }),
    });
    expect(last.ok).toBe(true);
    expect(calls.at(-1)!.args.headers).toContainEqual(['content-type', 'image/png']);
  });

  it('answers a standard Response, with no body where none may be', async () => {
    answer = () => ok('{"a":1}');
    const r = await fetch(new URL('https://store.example.net/k'));
    expect(r.status).toBe(200);
    expect(r.url).toBe('https://store.example.net/k');
    expect(r.headers.get('etag')).toBe('"abc"');
    expect(await r.json()).toEqual({ a: 1 });
    answer = () => ok('', 204);
    expect((await fetch('https://store.example.net/k')).body).toBeNull();
    answer = () => ok('denied', 403);
    const denied = await fetch('https://store.example.net/k');
    expect(denied.ok).toBe(false);
    expect(await denied.text()).toBe('denied');
  });

  it('rejects with the shell text or the abort reason', async () => {
    answer = () => {
      throw 'url not allowed on the configured scope: https://evil.example.com/';
    };
    await expect(fetch('https://evil.example.com/')).rejects.toBe(
      'url not allowed on the configured scope: https://evil.example.com/',
    );
    const controller = new AbortController();
    controller.abort();
    calls = [];
    await expect(
      fetch('https://store.example.net/k', { signal: controller.signal }),
    ).rejects.toBeDefined();
    expect(calls).toEqual([]);
    let release: (v: unknown) => void = () => {};
    answer = () => new Promise((r) => (release = r));
    const later = new AbortController();
    const pending = fetch('https://store.example.net/k', { signal: later.signal });
    await Promise.resolve();
    later.abort(new Error('stop'));
    await expect(pending).rejects.toThrow('stop');
    release(ok());
  });
});

describe('updater', () => {
  it('gives an update only when there is one, and installs that version', async () => {
    answer = () => null;
    expect(await updater.check()).toBeNull();
    answer = ({ cmd }) =>
      cmd === 'plugin:updater|check'
        ? { version: '1.8.0', currentVersion: '1.7.0', notes: 'n', pubDate: 'd' }
        : null;
    const update = await updater.check();
    expect(update?.version).toBe('1.8.0');
    await update!.downloadAndInstall();
    expect(calls.at(-1)).toEqual({
      cmd: 'plugin:updater|download_and_install',
      args: { version: '1.8.0' },
    });
  });
});
