/**
 * A local stand-in for the S3-compatible object store: HTTPS on 127.0.0.1 under a certificate
 * from a certificate authority made for this run only (openssl), checking each PUT's Signature
 * Version 4 the way the store does and keeping the objects in memory. Tests point the program
 * at it through KORVO_TEST_SETTINGS (`settingsFile`), which also makes the program trust the CA.
 */
import { execFileSync } from 'node:child_process';
import { createHash, createHmac, timingSafeEqual } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface StoredObject {
  key: string;
  contentType: string | undefined;
  body: Buffer;
}

export interface ReceivedRequest {
  method: string;
  /** The raw request target. */
  target: string;
  headers: Record<string, string | string[] | undefined>;
  bodyLength: number;
}

export interface FakeStoreOptions {
  bucket: string;
  accessKeyId: string;
  secretAccessKey: string;
}

export interface FakeObjectStore {
  /** "https://127.0.0.1:<port>": the endpoint. */
  readonly endpoint: string;
  /** "127.0.0.1:<port>": the host for the HTTP scope. */
  readonly host: string;
  /** Where the uploaded objects would be public (never requested). */
  readonly publicBaseUrl: string;
  /** The test-only CA's certificate (PEM file). */
  readonly caFile: string;
  /** A KORVO_TEST_SETTINGS file for this store, with extra page settings. */
  settingsFile(pageSettings?: Record<string, string>): Promise<string>;
  readonly objects: Map<string, StoredObject>;
  readonly requests: ReceivedRequest[];
  close(): Promise<void>;
}

const SIGNED_HEADERS = 'host;x-amz-content-sha256;x-amz-date';

const hmac = (key: Buffer | string, text: string) =>
  createHmac('sha256', key).update(text, 'utf8').digest();

function encodeCanonical(path: string): string {
  const bytes = Buffer.from(decodeURIComponent(path), 'utf8');
  let out = '';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~/]/.test(c) ? c : `%${b.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

function header(headers: ReceivedRequest['headers'], name: string): string {
  const v = headers[name];
  return Array.isArray(v) ? v.join(',') : (v ?? '');
}

/** Why the store refuses the request's signature, or undefined when it verifies. */
function signatureFault(
  method: string,
  target: string,
  headers: ReceivedRequest['headers'],
  options: FakeStoreOptions,
): string | undefined {
  const auth = header(headers, 'authorization');
  const m =
    /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(
      auth,
    );
  if (!m) return 'AuthorizationHeaderMalformed';
  const [, keyId, date, region, service, signedHeaders, signature] = m as unknown as string[];
  if (keyId !== options.accessKeyId) return 'InvalidAccessKeyId';
  if (region !== 'auto' || service !== 's3' || signedHeaders !== SIGNED_HEADERS)
    return 'AuthorizationHeaderMalformed';
  const amzDate = header(headers, 'x-amz-date');
  if (!/^\d{8}T\d{6}Z$/.test(amzDate) || amzDate.slice(0, 8) !== date)
    return 'AuthorizationHeaderMalformed';
  const [path, query = ''] = target.split('?', 2) as [string, string?];
  const canonical = [
    method,
    encodeCanonical(path),
    query,
    `host:${header(headers, 'host')}`,
    `x-amz-content-sha256:${header(headers, 'x-amz-content-sha256')}`,
    `x-amz-date:${amzDate}`,
    '',
    SIGNED_HEADERS,
    header(headers, 'x-amz-content-sha256'),
  ].join('\n');
  const scope = `${date}/auto/s3/aws4_request`;
  const toSign = [
    'AWS4-HMAC-SHA256',
    amzDate,
    scope,
    createHash('sha256').update(canonical, 'utf8').digest('hex'),
  ].join('\n');
  let key = hmac(`AWS4${options.secretAccessKey}`, date!);
  for (const part of ['auto', 's3', 'aws4_request']) key = hmac(key, part);
  const expected = hmac(key, toSign);
  const given = Buffer.from(signature!, 'hex');
  return given.length === expected.length && timingSafeEqual(given, expected)
    ? undefined
    : 'SignatureDoesNotMatch';
}

function errorDocument(code: string, message: string): string {
  return `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`;
}

function makeCertificates(dir: string): { caFile: string; keyFile: string; certFile: string } {
  const caKey = join(dir, 'ca.key');
  const caFile = join(dir, 'ca.pem');
  const keyFile = join(dir, 'store.key');
  const csr = join(dir, 'store.csr');
  const certFile = join(dir, 'store.pem');
  const ext = join(dir, 'store.ext');
  const run = (args: string[]) => execFileSync('openssl', args, { stdio: 'pipe' });
  run([
    'req',
    '-x509',
    '-newkey',
    'rsa:2048',
    '-nodes',
    '-keyout',
    caKey,
    '-out',
    caFile,
    '-days',
    '2',
    '-subj',
    '/CN=Korvo test-only CA',
  ]);
  run([
    'req',
    '-newkey',
    'rsa:2048',
    '-nodes',
    '-keyout',
    keyFile,
    '-out',
    csr,
    '-subj',
    '/CN=127.0.0.1',
  ]);
  execFileSync('sh', [
    '-c',
    `printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > "${ext}"`,
  ]);
  run([
    'x509',
    '-req',
    '-in',
    csr,
    '-CA',
    caFile,
    '-CAkey',
    caKey,
    '-CAcreateserial',
    '-out',
    certFile,
    '-days',
    '2',
    '-extfile',
    ext,
  ]);
  return { caFile, keyFile, certFile };
}

export async function startFakeObjectStore(options: FakeStoreOptions): Promise<FakeObjectStore> {
  const dir = await mkdtemp(join(tmpdir(), 'korvo-store-'));
  const { caFile, keyFile, certFile } = makeCertificates(dir);
  const objects = new Map<string, StoredObject>();
  const requests: ReceivedRequest[] = [];

  const server: Server = createServer(
    { key: await readFile(keyFile), cert: await readFile(certFile) },
    (req, res) => {
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks);
        const method = req.method ?? '';
        const target = req.url ?? '/';
        requests.push({ method, target, headers: req.headers, bodyLength: body.length });
        const fault = signatureFault(method, target, req.headers, options);
        if (fault) {
          res.writeHead(403, { 'Content-Type': 'application/xml' });
          res.end(errorDocument(fault, 'The request signature we calculated does not match.'));
          return;
        }
        const prefix = `/${options.bucket}/`;
        if (method !== 'PUT' || !target.startsWith(prefix) || target.includes('?')) {
          res.writeHead(400, { 'Content-Type': 'application/xml' });
          res.end(errorDocument('InvalidRequest', 'Only object uploads are served.'));
          return;
        }
        const key = decodeURIComponent(target.slice(prefix.length));
        objects.set(key, { key, contentType: req.headers['content-type'], body });
        res.writeHead(200, { ETag: `"${createHash('md5').update(body).digest('hex')}"` });
        res.end();
      });
    },
  );
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  const host = `127.0.0.1:${port}`;
  const endpoint = `https://${host}`;
  const publicBaseUrl = 'https://files.korvo.test';

  return {
    endpoint,
    host,
    publicBaseUrl,
    caFile,
    objects,
    requests,
    async settingsFile(pageSettings = {}) {
      const file = join(dir, `settings-${requests.length}-${Date.now()}.json`);
      await writeFile(
        file,
        JSON.stringify({
          caFile,
          httpHosts: [host],
          pageSettings: {
            PUBLIC_R2_ENDPOINT: endpoint,
            PUBLIC_R2_BUCKET: options.bucket,
            PUBLIC_R2_PUBLIC_BASE_URL: publicBaseUrl,
            ...pageSettings,
          },
        }),
      );
      return file;
    },
    async close() {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      await rm(dir, { recursive: true, force: true });
    },
  };
}
