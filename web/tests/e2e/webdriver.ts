/** A small W3C WebDriver client: just the calls the end-to-end tests use. */

export class WebDriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(`${code}: ${message}`);
  }
}

// The WebDriver code points of the named keys the tests press.
const KEYS: Record<string, string> = {
  Tab: '\uE004',
  Enter: '\uE007',
  Escape: '\uE00C',
  Backspace: '\uE003',
  Delete: '\uE017',
  Shift: '\uE008',
  Control: '\uE009',
  ArrowLeft: '\uE012',
  ArrowUp: '\uE013',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
  F2: '\uE032',
};

export class Session {
  constructor(
    readonly base: string,
    readonly id: string,
  ) {}

  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    return request<T>(this.base, method, `/session/${this.id}${path}`, body);
  }

  url(): Promise<string> {
    return this.request('GET', '/url');
  }

  title(): Promise<string> {
    return this.request('GET', '/title');
  }

  navigate(url: string): Promise<null> {
    return this.request('POST', '/url', { url });
  }

  windowRect(): Promise<{ x: number; y: number; width: number; height: number }> {
    return this.request('GET', '/window/rect');
  }

  setWindowRect(rect: {
    width?: number;
    height?: number;
  }): Promise<{ width: number; height: number }> {
    return this.request('POST', '/window/rect', rect);
  }

  /** Runs `body` as a function in the page and returns its value. */
  execute<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.request('POST', '/execute/sync', { script: body, args });
  }

  /** Runs `body` with a `done` callback as its last argument and returns what it passes. */
  executeAsync<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.request('POST', '/execute/async', { script: body, args });
  }

  /** Waits until `body` returns a truthy value in the page. */
  async waitFor<T>(body: string, timeoutMs = 20_000, ...args: unknown[]): Promise<T> {
    const deadline = Date.now() + timeoutMs;
    let last: unknown;
    for (;;) {
      try {
        last = await this.execute<T>(body, ...args);
        if (last) return last as T;
      } catch (e) {
        last = e;
      }
      if (Date.now() > deadline)
        throw new Error(`timed out waiting for: ${body} (last: ${String(last)})`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  /** The first element matching a CSS selector (its WebDriver reference). */
  async find(css: string): Promise<string> {
    const found = await this.request<Record<string, string>>('POST', '/element', {
      using: 'css selector',
      value: css,
    });
    return Object.values(found)[0] as string;
  }

  /** Waits for an element matching `css` and clicks it as a user would. */
  async click(css: string, timeoutMs = 20_000): Promise<void> {
    await this.waitFor('return !!document.querySelector(arguments[0])', timeoutMs, css);
    const id = await this.find(css);
    await this.request('POST', `/element/${id}/click`, {});
  }

  /** Clicks (or double-clicks) the element matching `css` while holding modifier keys. */
  async clickWith(css: string, modifiers: string[], clicks = 1): Promise<void> {
    await this.waitFor('return !!document.querySelector(arguments[0])', 20_000, css);
    const id = await this.find(css);
    const origin = { 'element-6066-11e4-a52e-4f735466cecf': id };
    const presses = Array.from({ length: clicks }, () => [
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ]).flat();
    const pointer = [{ type: 'pointerMove', origin, x: 0, y: 0, duration: 0 }, ...presses];
    const held = modifiers.map((m) => KEYS[m] ?? m);
    const keys = [
      ...held.map((value) => ({ type: 'keyDown', value })),
      ...pointer.map(() => ({ type: 'pause', duration: 0 })),
      ...held.map((value) => ({ type: 'keyUp', value })),
    ];
    const pointerTicks = [
      ...held.map(() => ({ type: 'pause', duration: 0 })),
      ...pointer,
      ...held.map(() => ({ type: 'pause', duration: 0 })),
    ];
    await this.request('POST', '/actions', {
      actions: [
        { type: 'key', id: 'keyboard', actions: keys },
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: pointerTicks,
        },
      ],
    });
    await this.request('DELETE', '/actions');
  }

  /** Types text into the element matching `css`. */
  async type(css: string, text: string): Promise<void> {
    const id = await this.find(css);
    await this.request('POST', `/element/${id}/value`, { text });
  }

  /**
   * Presses keys on the focused element, in order; a key given with modifiers, as in
   * ['Control', 'k'], is pressed while they are held.
   */
  async keys(...presses: (string | string[])[]): Promise<void> {
    const actions: { type: string; value: string }[] = [];
    for (const press of presses) {
      const chord = (Array.isArray(press) ? press : [press]).map((k) => KEYS[k] ?? k);
      for (const k of chord) actions.push({ type: 'keyDown', value: k });
      for (const k of [...chord].reverse()) actions.push({ type: 'keyUp', value: k });
    }
    await this.request('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions }],
    });
    await this.request('DELETE', '/actions');
  }

  screenshot(): Promise<string> {
    return this.request('GET', '/screenshot');
  }

  async close(): Promise<void> {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`);
    } catch {
      // The program may already be gone.
    }
  }
}

// A call the driver never answers fails with its name instead of holding the test until its own
// limit, which says nothing of where it stood.
const REQUEST_LIMIT_MS = 90_000;

async function request<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  let response: Response;
  try {
    response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
    });
  } catch (e) {
    if (e instanceof DOMException && e.name === 'TimeoutError')
      throw new Error(`WebDriver ${method} ${path} gave no answer in ${REQUEST_LIMIT_MS} ms`, {
        cause: e,
      });
    throw e;
  }
  const json = (await response.json()) as { value: unknown };
  const value = json.value as { error?: string; message?: string } | null;
  if (!response.ok) {
    throw new WebDriverError(String(value?.error), String(value?.message ?? ''));
  }
  return json.value as T;
}

export async function newSession(base: string, binary: string, args: string[]): Promise<Session> {
  const value = await request<{ sessionId: string }>(base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
  });
  return new Session(base, value.sessionId);
}
