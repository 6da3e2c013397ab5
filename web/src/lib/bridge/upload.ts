import { invoke } from './transport';

/** The three headers that sign an upload, named as they are sent. */
export interface SignedUploadHeaders {
  'X-Amz-Date': string;
  'X-Amz-Content-Sha256': string;
  Authorization: string;
}

/**
 * The native signer's answer: the names of the credential settings that are not configured
 * (then no headers), or the signed headers. The credentials themselves never come back.
 */
export interface UploadSignature {
  missing: string[];
  headers?: SignedUploadHeaders;
}

/** Signs a path-style object-store PUT on the native side, which holds the credentials. */
export function r2SignRequest(
  method: string,
  url: string,
  payloadHash: string,
): Promise<UploadSignature> {
  return invoke<UploadSignature>('r2_sign_request', { method, url, payloadHash });
}
