// @ts-check
// The page's half of the IPC channel, run by the window in the app's own top frame before any
// page script; not part of the front end's bundle. The native side builds this file into the
// program and runs it as `(() => { <this file> installIpcBridge(window, token); })();`, so the
// token stays in the bridge's closure: page scripts can use it through `__korvoIpc`, not read it.
//
// Posts carry the token. Calls made close together go out together in one post, one call per
// line. Each post is answered with the replies ready by then, whichever calls they belong to:
// their ids on the first line, then their replies as one JSON array; a refused post is answered
// with one reply object. While calls wait and no post is open, the page posts one without calls
// to be answered through.

/**
 * @typedef {{ ok: boolean; value?: unknown; error?: unknown }} IpcReply
 * @typedef {{ postMessage(text: string): Promise<unknown> }} IpcHandler
 * @typedef {{ webkit?: { messageHandlers?: { ipc?: IpcHandler } } }} BridgeWindow
 */

/**
 * Installs `__korvoIpc(cmd, args)` on the window, which resolves with the call's reply; does
 * nothing without the window's message handler.
 * @param {BridgeWindow} target
 * @param {string} token
 */
// eslint-disable-next-line @typescript-eslint/no-unused-vars -- called by the native wrapper
function installIpcBridge(target, token) {
  const handler =
    target.webkit && target.webkit.messageHandlers && target.webkit.messageHandlers.ipc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const header = JSON.stringify({ token });
  // Taken now: page scripts that replace them later do not see the channel's texts.
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  /** @type {Map<number, (reply: IpcReply) => void>} */
  const waiting = new Map();
  let nextId = 1;
  /** @type {{ id: number; text: string }[]} */
  let lines = [];
  let open = 0;
  /**
   * @param {number} id
   * @param {IpcReply} reply
   */
  const settle = (id, reply) => {
    const resolve = waiting.get(id);
    if (!resolve) return;
    waiting.delete(id);
    resolve(reply);
  };
  /**
   * @param {number[]} ids
   * @param {string} error
   */
  const failAll = (ids, error) => {
    for (const id of ids) settle(id, { ok: false, error });
  };
  /**
   * @param {unknown} answer
   * @param {number[]} sent
   */
  const receive = (answer, sent) => {
    if (typeof answer !== 'string') return failAll(sent, 'reply could not be delivered');
    if (answer.startsWith('{')) {
      let refusal;
      try {
        refusal = parse(answer).error;
      } catch {
        // Not even a refusal: the calls fail with the general text below.
      }
      return failAll(sent, typeof refusal === 'string' ? refusal : 'reply could not be delivered');
    }
    const cut = answer.indexOf('\n');
    const ids = answer.slice(0, cut).split(',').map(Number);
    let replies;
    try {
      replies = parse(answer.slice(cut + 1));
    } catch {
      return failAll(ids, 'reply could not be delivered');
    }
    ids.forEach((id, i) => settle(id, replies[i]));
  };
  /**
   * @param {string} text
   * @param {number[]} sent
   */
  const send = (text, sent) => {
    open++;
    post(text).then(
      (answer) => {
        open--;
        receive(answer, sent);
        if (open === 0 && waiting.size > 0) send(header, []);
      },
      (e) => {
        open--;
        failAll(sent, String(e));
        if (open === 0) failAll([...waiting.keys()], String(e));
      },
    );
  };
  // Sent once a turn of the microtask queue adds no call (a few turns at most): the
  // continuations of a batch of replies make their next calls in the same turns.
  let seen = 0;
  let turns = 0;
  const flush = () => {
    if (lines.length > seen && turns < 8) {
      seen = lines.length;
      turns++;
      queueMicrotask(flush);
      return;
    }
    const sent = lines.map((line) => line.id);
    const text = header + '\n' + lines.map((line) => line.text).join('\n');
    lines = [];
    seen = 0;
    turns = 0;
    send(text, sent);
  };
  Object.defineProperty(target, '__korvoIpc', {
    /**
     * @param {string} cmd
     * @param {unknown} args
     * @returns {Promise<IpcReply>}
     */
    value: (cmd, args) =>
      new Promise((resolve) => {
        const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
        const id = nextId++;
        let text;
        try {
          text = stringify({ id, cmd, args: raw ? {} : (args ?? {}), raw });
        } catch (e) {
          resolve({ ok: false, error: String(e) });
          return;
        }
        waiting.set(id, resolve);
        if (lines.length === 0) queueMicrotask(flush);
        lines.push({ id, text });
      }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
