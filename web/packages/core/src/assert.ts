/** Thrown by a failed `assert`: a programming error, not an expected failure. */
export class AssertError extends Error {
  readonly code = 'INTERNAL_ERROR';

  constructor(message = 'Assertion Failed') {
    super(message);
    this.name = 'AssertError';
  }
}

function isErrorRecord(value: unknown): value is { message: string } {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { message?: unknown }).message === 'string'
  );
}

/**
 * Throws when `condition` is falsy: the given record itself when it has a text `message`,
 * otherwise an `AssertError` with the given text.
 */
export function assert(
  condition: unknown,
  error?: string | { message: string },
): asserts condition {
  if (condition) return;
  if (isErrorRecord(error)) throw error;
  throw new AssertError(typeof error === 'string' ? error : undefined);
}
