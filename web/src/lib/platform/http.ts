/**
 * HTTP through the window shell's client, which only reaches the addresses its scope allows
 * (checked before connecting and on every redirect). The answer is a standard `Response`.
 */
import { invoke } from '$lib/bridge';
import { base64ToBytes, bytesToBase64 } from './base64';

export type FetchBody = string | ArrayBuffer | ArrayBufferView | Blob;

export interface FetchInit {
  method?: string;
  headers?: HeadersInit;
  body?: FetchBody | null;
  /** Ends the wait for the answer; the shell's transfer runs to its end or its own time-out. */
  signal?: AbortSignal | null;
  /** Milliseconds for the whole exchange. */
  timeout?: number;
}

interface RawResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  body: string;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

async function bodyBytes(body: FetchBody | null | undefined): Promise<Uint8Array | null> {
  if (body === null || body === undefined) return null;
  if (typeof body === 'string') return new TextEncoder().encode(body);
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body))
    return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  return new Uint8Array(await body.arrayBuffer());
}

function headerPairs(
  init: HeadersInit | undefined,
  body: FetchBody | null | undefined,
): [string, string][] {
  const headers = new Headers(init ?? {});
  if (!headers.has('content-type')) {
    if (typeof body === 'string') headers.set('content-type', 'text/plain;charset=UTF-8');
    else if (typeof Blob !== 'undefined' && body instanceof Blob && body.type)
      headers.set('content-type', body.type);
  }
  return [...headers];
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function toResponse(raw: RawResponse): Response {
  if (raw.status < 200 || raw.status > 599) throw `HTTP status ${raw.status} cannot be answered`;
  const headers = new Headers();
  for (const [name, value] of raw.headers) {
    try {
      headers.append(name, value);
    } catch {
      // A header the platform's Headers refuses is left out.
    }
  }
  const body = NULL_BODY_STATUSES.has(raw.status) ? null : base64ToBytes(raw.body);
  const response = new Response(body as BodyInit | null, {
    status: raw.status,
    statusText: raw.statusText,
    headers,
  });
  Object.defineProperty(response, 'url', { value: raw.url });
  return response;
}

export async function fetch(input: string | URL, init: FetchInit = {}): Promise<Response> {
  const signal = init.signal ?? null;
  if (signal?.aborted) throw abortReason(signal);
  const bytes = await bodyBytes(init.body);
  const request = invoke<RawResponse>('plugin:http|fetch', {
    url: String(input),
    method: (init.method ?? 'GET').toUpperCase(),
    headers: headerPairs(init.headers, init.body),
    body: bytes ? bytesToBase64(bytes) : null,
    ...(init.timeout ? { timeout: init.timeout } : {}),
  });
  if (!signal) return toResponse(await request);
  return new Promise<Response>((resolve, reject) => {
    const onAbort = () => reject(abortReason(signal));
    signal.addEventListener('abort', onAbort, { once: true });
    request.then(
      (raw) => {
        signal.removeEventListener('abort', onAbort);
        try {
          resolve(toResponse(raw));
        } catch (e) {
          reject(e);
        }
      },
      (e) => {
        signal.removeEventListener('abort', onAbort);
        reject(e);
      },
    );
  });
}
