/** A small W3C WebDriver client: just the calls the end-to-end tests use. */

export class WebDriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(`${code}: ${message}`);
  }
}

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

async function request<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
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
