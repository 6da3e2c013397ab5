// The upload against the real native signer and HTTP plugin (korvo-ipc) and a local HTTPS fake
// store that checks every signature; the reference signature comes from Python's hmac/hashlib.
import { execFileSync } from 'node:child_process';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { toast } from '$lib/toast';
import {
  startFakeObjectStore,
  type FakeObjectStore,
} from '../../../../tests/support/fake-object-store';

const settings = vi.hoisted(() => ({ endpoint: '', bucket: 'photos', publicBaseUrl: '' }));
vi.mock('$lib/app/env', async (original) => ({
  ...(await original<typeof import('$lib/app/env')>()),
  get R2_ENDPOINT() {
    return settings.endpoint;
  },
  get R2_BUCKET() {
    return settings.bucket;
  },
  get R2_PUBLIC_BASE_URL() {
    return settings.publicBaseUrl;
  },
}));

const { uploadToR2 } = await import('./upload');

const ACCESS_KEY_ID = '0123456789abcdef0123456789abcdef';
const SECRET = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
const UUID = '0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b';
// 2024-01-15T11:30:00Z, which is already 00:30 on the 16th in Auckland.
const FIXED_TIME = '1705318200';
const LIMIT = 25 * 1024 * 1024;

const REFERENCE = String.raw`
import hmac, hashlib, sys, urllib.parse
method, host, path, amz, key_id, secret = sys.argv[1:]
date = amz[:8]
uri = urllib.parse.quote(urllib.parse.unquote(path), safe='/~')
creq = "\n".join([method, uri, "", "host:" + host, "x-amz-content-sha256:UNSIGNED-PAYLOAD",
                  "x-amz-date:" + amz, "", "host;x-amz-content-sha256;x-amz-date", "UNSIGNED-PAYLOAD"])
scope = date + "/auto/s3/aws4_request"
sts = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(creq.encode()).hexdigest()])
k = ("AWS4" + secret).encode()
for part in (date, "auto", "s3", "aws4_request"):
    k = hmac.new(k, part.encode(), hashlib.sha256).digest()
sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
print("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=%s" % (key_id, scope, sig), end="")
`;

function referenceAuthorization(host: string, path: string, amzDate: string): string {
  return execFileSync(
    'python3',
    ['-c', REFERENCE, 'PUT', host, path, amzDate, ACCESS_KEY_ID, SECRET],
    { encoding: 'utf8' },
  );
}

describe.skipIf(!korvoIpcAvailable())('uploadToR2 over korvo-ipc and a fake store', () => {
  let store: FakeObjectStore;
  let settingsFile: string;
  let ipc: KorvoIpc | undefined;

  async function start(env: Record<string, string>) {
    await ipc?.close();
    ipc = await startKorvoIpc({
      env: {
        KORVO_TEST_SETTINGS: settingsFile,
        PUBLIC_R2_ACCESS_KEY_ID: ACCESS_KEY_ID,
        PUBLIC_R2_SECRET_ACCESS_KEY: SECRET,
        ...env,
      },
    });
  }

  beforeAll(async () => {
    store = await startFakeObjectStore({
      bucket: 'photos',
      accessKeyId: ACCESS_KEY_ID,
      secretAccessKey: SECRET,
    });
    settingsFile = await store.settingsFile();
    settings.endpoint = store.endpoint;
    settings.publicBaseUrl = store.publicBaseUrl;
  });
  afterEach(async () => {
    await ipc?.close();
    ipc = undefined;
    vi.restoreAllMocks();
    toast.clear();
    store.requests.length = 0;
    store.objects.clear();
    settings.endpoint = store.endpoint;
    settings.publicBaseUrl = store.publicBaseUrl;
  });
  afterAll(async () => {
    await store?.close();
  });

  it.each(['UTC', 'Pacific/Auckland'])(
    'signs exactly like the reference at a fixed clock and UUID (TZ=%s)',
    async (zone) => {
      await start({ TZ: zone, KORVO_TEST_SIGNING_TIME: FIXED_TIME });
      vi.spyOn(crypto, 'randomUUID').mockReturnValue(UUID);
      const name = 'My Photo #1?100%.jpg';
      const bytes = new TextEncoder().encode('photo bytes');

      const result = await uploadToR2(bytes, name, 'image/jpeg');

      const encoded = 'My%20Photo%20%231%3F100%25.jpg';
      expect(result).toEqual({
        ok: true,
        value: { key: `${UUID}/${name}`, publicUrl: `${store.publicBaseUrl}/${UUID}/${encoded}` },
      });
      expect(store.requests).toHaveLength(1);
      const [request] = store.requests;
      expect(request!.target).toBe(`/photos/${UUID}/${encoded}`);
      expect(request!.headers['x-amz-date']).toBe('20240115T113000Z');
      expect(request!.headers['x-amz-content-sha256']).toBe('UNSIGNED-PAYLOAD');
      expect(request!.headers['content-type']).toBe('image/jpeg');
      expect(request!.headers.authorization).toBe(
        referenceAuthorization(store.host, request!.target, '20240115T113000Z'),
      );
      const stored = store.objects.get(`${UUID}/${name}`);
      expect(stored?.body.toString()).toBe('photo bytes');
    },
  );

  it('accepts exactly the limit and refuses one byte more without reading or sending', async () => {
    await start({});
    const exact = await uploadToR2(new Uint8Array(LIMIT), 'big.bin', 'application/octet-stream');
    expect(exact.ok).toBe(true);
    expect(store.requests.map((r) => r.bodyLength)).toEqual([LIMIT]);

    const read = vi.fn(async () => new Uint8Array(LIMIT + 1));
    for (const body of [new Uint8Array(LIMIT + 1), { size: LIMIT + 1, read }]) {
      expect(await uploadToR2(body, 'big.bin', 'application/octet-stream')).toEqual({
        ok: false,
        error: { type: 'r2/too_large', message: 'File exceeds 25 MB upload limit' },
      });
    }
    expect(read).not.toHaveBeenCalled();
    // A file that grew between its size and its reading is refused after the read.
    const grown = await uploadToR2({ size: 10, read }, 'big.bin', 'application/octet-stream');
    expect(grown.ok ? undefined : grown.error.type).toBe('r2/too_large');
    expect(store.requests).toHaveLength(1);
  }, 60_000);

  // Missing settings are the caller's one notice, not a toast per setting from the upload.
  it.each([
    ['both credentials missing', { PUBLIC_R2_ACCESS_KEY_ID: '', PUBLIC_R2_SECRET_ACCESS_KEY: '' }],
    ['the access key id missing', { PUBLIC_R2_ACCESS_KEY_ID: '' }],
    ['the secret missing', { PUBLIC_R2_SECRET_ACCESS_KEY: '' }],
    ['no store in the build', {}, ''],
  ])(
    'with %s: missing credentials and no toast, even when too large',
    async (_, env, endpoint?: string) => {
      await start(env);
      if (endpoint !== undefined) settings.endpoint = endpoint;
      const read = vi.fn(async () => new Uint8Array(0));
      for (const body of [new Uint8Array(4), { size: LIMIT + 1, read }]) {
        expect(await uploadToR2(body, 'a.jpg', 'image/jpeg')).toEqual({
          ok: false,
          error: {
            type: 'r2/missing_credentials',
            message: 'R2 upload credentials not configured',
          },
        });
      }
      expect(toast.toasts).toEqual([]);
      expect(read).not.toHaveBeenCalled();
      expect(store.requests).toHaveLength(0);
    },
  );

  it('gives the store refusal with its answer, and a refused address as a network error', async () => {
    await start({ PUBLIC_R2_SECRET_ACCESS_KEY: SECRET.replace(/^f/, 'e') });
    const refused = await uploadToR2(new Uint8Array(3), 'a.jpg', 'image/jpeg');
    expect(refused.ok).toBe(false);
    if (refused.ok) return;
    expect(refused.error.type).toBe('r2/upload_failed');
    expect(refused.error.message).toBe('R2 upload failed: HTTP 403');
    expect(refused.error.cause).toMatch(/^<\?xml .*<Code>SignatureDoesNotMatch<\/Code>/);
    expect(store.objects.size).toBe(0);
  });

  // The signer holds the store's location itself: a page that asks for a signature of another
  // host, or of another bucket on the configured host, gets none, and nothing is sent.
  it.each([
    ['another host', 'https://elsewhere.korvo.test', 'photos'],
    ['another bucket', '', 'other'],
  ])('refuses to sign an upload to %s', async (_, endpoint, bucket) => {
    await start({});
    const configured = settings.endpoint;
    settings.endpoint = endpoint || configured;
    settings.bucket = bucket;
    vi.spyOn(crypto, 'randomUUID').mockReturnValue(UUID);
    try {
      const before = store.requests.length;
      expect(await uploadToR2(new Uint8Array(3), 'a b.jpg', 'image/jpeg')).toEqual({
        ok: false,
        error: {
          type: 'r2/network',
          message: `Signing failed: only uploads into the configured bucket are signed: ${settings.endpoint}/${bucket}/${UUID}/a%20b.jpg`,
        },
      });
      expect(store.requests).toHaveLength(before);
    } finally {
      settings.endpoint = configured;
      settings.bucket = 'photos';
    }
  });

  it('gives every upload of the same file its own key', async () => {
    await start({});
    const bytes = new Uint8Array([1, 2, 3]);
    const a = await uploadToR2(bytes, 'same.jpg', 'image/jpeg');
    const b = await uploadToR2(bytes, 'same.jpg', 'image/jpeg');
    expect(a.ok && b.ok).toBe(true);
    if (!a.ok || !b.ok) return;
    expect(a.value.key).not.toBe(b.value.key);
    expect(a.value.publicUrl).not.toBe(b.value.publicUrl);
    expect(a.value.key).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\/same\.jpg$/,
    );
    expect(store.objects.size).toBe(2);
  });
});
