// The page's half of the IPC channel, run as the window runs it: the script file wrapped in a
// function with the token, over a message handler whose answers the test gives.
import { describe, expect, it } from 'vitest';
// The file's text, as the native build embeds it.
import SOURCE from './ipc-bridge.js?raw';

const TOKEN = 'f00d';

type Reply = { ok: boolean; value?: unknown; error?: unknown };
type Ipc = (cmd: string, args?: unknown) => Promise<Reply>;
type Post = { text: string; answer: (value: unknown) => void; fail: (reason: unknown) => void };
type BridgeWindow = { webkit?: unknown; __korvoIpc?: Ipc };

/** Installs the bridge as native/src/shell/ipc_channel.cpp wraps it. */
function install(target: BridgeWindow): void {
  const script = `(() => {\n${SOURCE}\ninstallIpcBridge(window, ${JSON.stringify(TOKEN)});\n})();\n`;
  new Function('window', script)(target);
}

function bridge() {
  const posts: Post[] = [];
  const target: BridgeWindow = {
    webkit: {
      messageHandlers: {
        ipc: {
          postMessage: (text: string) =>
            new Promise((answer, fail) => posts.push({ text, answer, fail })),
        },
      },
    },
  };
  install(target);
  const ipc = target.__korvoIpc!;
  // Each call's reply as it comes, or "waiting".
  const settled = new Map<string, Reply | 'waiting'>();
  const call = (name: string, cmd: string, args?: unknown) => {
    settled.set(name, 'waiting');
    void ipc(cmd, args).then((reply) => settled.set(name, reply));
  };
  return { target, ipc, posts, settled, call };
}

/** Lets the bridge's microtasks and the answers' continuations run. */
const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A post's calls, without the token line. */
function calls(post: Post) {
  const [header, ...lines] = post.text.split('\n');
  expect(JSON.parse(header!)).toEqual({ token: TOKEN });
  return lines.map((line) => JSON.parse(line));
}

describe('ipc bridge', () => {
  it('sends the calls of one turn in one post, a line each, raw bytes flagged', async () => {
    const { posts, call, ipc } = bridge();
    call('a', 'db_select', { sql: 'SELECT 1' });
    call('b', 'keyring_get', new Uint8Array([1, 2]));
    call('c', 'app_version');
    // A call made in a continuation of this turn still joins the post.
    void Promise.resolve().then(() => ipc('exif_extract', { path: '/p' }));
    await turn();
    expect(posts).toHaveLength(1);
    expect(calls(posts[0]!)).toEqual([
      { id: 1, cmd: 'db_select', args: { sql: 'SELECT 1' }, raw: false },
      { id: 2, cmd: 'keyring_get', args: {}, raw: true },
      { id: 3, cmd: 'app_version', args: {}, raw: false },
      { id: 4, cmd: 'exif_extract', args: { path: '/p' }, raw: false },
    ]);
  });

  it('settles each call by the ids its answer lists, whatever post carries them', async () => {
    const { posts, settled, call } = bridge();
    call('a', 'one');
    call('b', 'two');
    call('c', 'three');
    await turn();
    // Out of order, a reply to no waiting call, and one call left for later.
    posts[0]!.answer(
      '3,9,1\n[{"ok":true,"value":"c"},{"ok":true,"value":"x"},{"ok":true,"value":"a"}]',
    );
    await turn();
    expect(settled.get('a')).toEqual({ ok: true, value: 'a' });
    expect(settled.get('c')).toEqual({ ok: true, value: 'c' });
    expect(settled.get('b')).toBe('waiting');
    // With a call still waiting and no post open, the page posts one without calls.
    expect(posts).toHaveLength(2);
    expect(posts[1]!.text).toBe(JSON.stringify({ token: TOKEN }));
    posts[1]!.answer('2\n[{"ok":false,"error":"no such command"}]');
    await turn();
    expect(settled.get('b')).toEqual({ ok: false, error: 'no such command' });
    expect(posts).toHaveLength(2);
  });

  it('fails the calls an answer cannot settle with the reason it gives', async () => {
    const cases: { answer: unknown; error: string; failed: string[] }[] = [
      {
        answer: '{"ok":false,"error":"IPC call refused: not from the app\'s main frame"}',
        error: "IPC call refused: not from the app's main frame",
        failed: ['a', 'b'],
      },
      { answer: '{not json', error: 'reply could not be delivered', failed: ['a', 'b'] },
      { answer: '{"ok":false}', error: 'reply could not be delivered', failed: ['a', 'b'] },
      { answer: undefined, error: 'reply could not be delivered', failed: ['a', 'b'] },
      // The ids an unreadable answer names fail; the other call waits on.
      { answer: '2\n[{"ok":tru', error: 'reply could not be delivered', failed: ['b'] },
    ];
    for (const { answer, error, failed } of cases) {
      const { posts, settled, call } = bridge();
      call('a', 'one');
      call('b', 'two');
      await turn();
      posts[0]!.answer(answer);
      await turn();
      for (const name of ['a', 'b'])
        expect(settled.get(name), `${String(answer)}: ${name}`).toEqual(
          failed.includes(name) ? { ok: false, error } : 'waiting',
        );
    }
  });

  it('fails every waiting call once no post is left open after a post fails', async () => {
    const { posts, settled, call } = bridge();
    call('a', 'one');
    await turn();
    call('b', 'two');
    await turn();
    expect(posts).toHaveLength(2);
    // The first post's calls fail; the second post is still open for the others.
    posts[0]!.fail(new Error('web view gone'));
    await turn();
    expect(settled.get('a')).toEqual({ ok: false, error: 'Error: web view gone' });
    expect(settled.get('b')).toBe('waiting');
    // An answer for no waiting call: the page posts again for the one left, and one more call
    // goes out in a post of its own.
    posts[1]!.answer('9\n[{"ok":true}]');
    await turn();
    call('c', 'three');
    await turn();
    expect(posts).toHaveLength(4);
    posts[2]!.fail('closed');
    await turn();
    expect(settled.get('b')).toBe('waiting');
    posts[3]!.fail('closed');
    await turn();
    expect(settled.get('b')).toEqual({ ok: false, error: 'closed' });
    expect(settled.get('c')).toEqual({ ok: false, error: 'closed' });
  });

  it('answers a call whose arguments have no JSON text at once, without posting it', async () => {
    const { posts, ipc } = bridge();
    await expect(ipc('db_select', { n: 1n })).resolves.toEqual({
      ok: false,
      error: expect.stringContaining('BigInt'),
    });
    await turn();
    expect(posts).toHaveLength(0);
  });

  it('leaves the window only its fixed channel, and nothing without a handler', () => {
    const { target } = bridge();
    expect(Object.keys(target)).toEqual(['webkit']);
    expect(Object.getOwnPropertyDescriptor(target, '__korvoIpc')).toMatchObject({
      writable: false,
      configurable: false,
    });
    expect(SOURCE).not.toContain(TOKEN);
    const bare: BridgeWindow = {};
    install(bare);
    expect(bare).toEqual({});
    expect('__korvoIpc' in bare).toBe(false);
  });
});
