/**
 * The one way to the native side: named commands with one argument object, and events
 * pushed by the native side. The transport is swappable so that tests can talk to the
 * native commands over a pipe instead of the webview's message handler.
 */

/** Sends one command; resolves with its value or rejects with the native error string. */
export type Transport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export type EventHandler<T> = (payload: T) => void;
export type UnlistenFn = () => void;

type IpcReply = { ok: true; value: unknown } | { ok: false; error: unknown };

/** Installed by the native shell in the app's own top frame; it adds the channel's token. */
type IpcPost = (cmd: string, args: unknown) => Promise<unknown>;

function ipcPost(): IpcPost | undefined {
  return (globalThis as { __korvoIpc?: IpcPost }).__korvoIpc;
}

function asErrorString(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

function isReply(value: unknown): value is IpcReply {
  return typeof value === 'object' && value !== null && typeof (value as IpcReply).ok === 'boolean';
}

/** The app window's channel: the page posts {cmd, args}; the reply says ok or carries the error. */
export const webviewTransport: Transport = async (cmd, args) => {
  const post = ipcPost();
  if (!post) throw 'IPC is not available in this window';
  let reply: unknown;
  try {
    reply = await post(cmd, args);
  } catch (reason) {
    // Keep the contract that every rejection is a plain text.
    throw asErrorString(reason);
  }
  if (!isReply(reply)) throw `Malformed reply to ${cmd}`;
  if (reply.ok) return reply.value;
  throw typeof reply.error === 'string' ? reply.error : asErrorString(reply.error);
};

let transport: Transport = webviewTransport;

/** Replaces the transport (tests); without an argument the webview's channel is restored. */
export function setTransport(next: Transport = webviewTransport): Transport {
  const previous = transport;
  transport = next;
  return previous;
}

/**
 * Calls a native command, or a shell plugin operation named "plugin:<plugin>|<operation>".
 * There is deliberately no timeout: some replies take long, and one never comes.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return transport(cmd, args) as Promise<T>;
  } catch (reason) {
    return Promise.reject(asErrorString(reason));
  }
}

type Registration = { handler: EventHandler<unknown> };
const listeners = new Map<string, Set<Registration>>();

/**
 * Delivers one native event to the listeners registered for its name; true when there was one
 * (the native side keeps an event that must not be lost until a listener takes it).
 */
export function dispatchEvent(name: string, payload: unknown): boolean {
  const registrations = listeners.get(name);
  if (!registrations) return false;
  // A copy, so that a handler may unlisten (itself or others) while being called.
  for (const registration of [...registrations]) {
    if (!registrations.has(registration)) continue;
    try {
      registration.handler(payload);
    } catch (e) {
      console.error(`[bridge] listener of "${name}" failed:`, e);
    }
  }
  return true;
}

/** Subscribes to a native event; resolves to the function that removes this subscription. */
export function listen<T>(name: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const registration: Registration = { handler: handler as EventHandler<unknown> };
  set.add(registration);
  return Promise.resolve(() => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(registration);
    if (current.size === 0) listeners.delete(name);
  });
}

// The native side calls this once per event.
(globalThis as { __korvoEvent?: (name: string, payload: unknown) => boolean }).__korvoEvent =
  dispatchEvent;
