/**
 * Puts one object into the S3-compatible store and gives its public URL. The request is a
 * path-style PUT signed (AWS Signature Version 4, unsigned payload) by the native side, which
 * alone holds the credentials, and sent through the shell's HTTP client.
 */
import { Result, messageOf, type App } from '@korvo/core';
import { r2SignRequest, type UploadSignature } from '$lib/bridge';
import { R2_MAX_UPLOAD_BYTES } from '$lib/app/config';
import { R2_BUCKET, R2_ENDPOINT, R2_PUBLIC_BASE_URL } from '$lib/app/env';
import { fetch } from '$lib/platform/http';

export interface UploadResult {
  /** `R2_PUBLIC_BASE_URL`, "/" and the key, its file name percent-encoded. */
  publicUrl: string;
  /** A random UUID, "/" and the file name as given. */
  key: string;
}

/**
 * The object's content: the bytes, or a file's size and the way to read it, so that a file
 * above the limit is refused from its size before it is read. A rejection of `read` is the
 * caller's own failure and rejects the upload's promise; every failure of the upload itself
 * comes back as an error result.
 */
export type UploadBody = Uint8Array | { size: number; read: () => Promise<Uint8Array> };

const UNSIGNED_PAYLOAD = 'UNSIGNED-PAYLOAD';
const MIB = 1024 * 1024;

/** The error type of an upload in a build without a store or its credentials. */
export const MISSING_CREDENTIALS = 'r2/missing_credentials';

const missingCredentials = (): App.Error => ({
  type: MISSING_CREDENTIALS,
  message: 'R2 upload credentials not configured',
});

const tooLarge = (): App.Error => ({
  type: 'r2/too_large',
  message: `File exceeds ${Math.floor(R2_MAX_UPLOAD_BYTES / MIB)} MB upload limit`,
});

const network = (thrown: unknown): App.Error => ({
  type: 'r2/network',
  message: messageOf(thrown),
});

/**
 * One URL path segment: every character but the unreserved ones of RFC 3986 percent-encoded, so
 * that "?", "#" and "%" in a file name stay part of the name.
 */
export function encodePathSegment(text: string): string {
  return encodeURIComponent(text).replace(
    /[!'()*]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`,
  );
}

/** The object key and the two URLs of one upload. */
export function objectAddress(
  uuid: string,
  filename: string,
): { key: string; requestUrl: string; publicUrl: string } {
  const path = `${uuid}/${encodePathSegment(filename)}`;
  return {
    key: `${uuid}/${filename}`,
    requestUrl: `${R2_ENDPOINT}/${R2_BUCKET}/${path}`,
    publicUrl: `${R2_PUBLIC_BASE_URL}/${path}`,
  };
}

type LazyBody = Exclude<UploadBody, Uint8Array>;

function isLazy(body: UploadBody): body is LazyBody {
  return typeof (body as Partial<LazyBody>).read === 'function';
}

export async function uploadToR2(
  body: UploadBody,
  filename: string,
  contentType: string,
): Promise<Result<UploadResult, App.Error>> {
  const { key, requestUrl, publicUrl } = objectAddress(crypto.randomUUID(), filename);

  // Without a store, or (the signer answers which before it looks at the request) without its
  // credentials, the build has no sharing: the caller says so once, in the user's words.
  if (!R2_ENDPOINT) return Result.error(missingCredentials());
  let signature: UploadSignature;
  try {
    signature = await r2SignRequest('PUT', requestUrl, UNSIGNED_PAYLOAD);
  } catch (thrown) {
    return Result.error(network(thrown));
  }
  if (signature.missing.length > 0) return Result.error(missingCredentials());
  if ((isLazy(body) ? body.size : body.length) > R2_MAX_UPLOAD_BYTES)
    return Result.error(tooLarge());

  const bytes = isLazy(body) ? await body.read() : body;
  // The file may have grown since its size was taken.
  if (bytes.length > R2_MAX_UPLOAD_BYTES) return Result.error(tooLarge());
  if (!signature.headers) return Result.error(network('the upload was not signed'));

  try {
    const response = await fetch(requestUrl, {
      method: 'PUT',
      headers: { 'Content-Type': contentType, ...signature.headers },
      body: bytes,
    });
    if (response.status < 200 || response.status > 299) {
      const text = await response.text().catch(() => '');
      return Result.error({
        type: 'r2/upload_failed',
        message: `R2 upload failed: HTTP ${response.status}`,
        cause: text,
      });
    }
    return Result.ok({ publicUrl, key });
  } catch (thrown) {
    return Result.error(network(thrown));
  }
}
