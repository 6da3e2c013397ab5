/** A success: `value` may be absent for operations that have none. */
export type Success<T> = { ok: true; value: T; error?: undefined };
/** A failure: `error` is always a record, never a bare text or number. */
export type Failure<E> = { ok: false; error: E; value?: undefined };

export type Result<T = void, E = App.Error> = Success<T> | Failure<E>;

export declare namespace App {
  /** The application's error record; `type` joins an area and a reason with "/". */
  interface Error {
    type: string;
    message: string;
    cause?: Error | string;
  }

  type Result<T = void> = Success<T> | Failure<Error>;
}

function ok(): Success<void>;
function ok<T>(value: T): Success<T>;
function ok<T>(value?: T): Success<T | undefined> {
  return { ok: true, value };
}

function error<E>(err: E): Failure<E> {
  return { ok: false, error: err };
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return (
    value !== null &&
    (typeof value === 'object' || typeof value === 'function') &&
    typeof (value as { then?: unknown }).then === 'function'
  );
}

/** What `Result.try` gives for a function returning R: a promise of a result for a thenable. */
export type TryResult<R, E> = [R] extends [never]
  ? Failure<E>
  : R extends PromiseLike<infer U>
    ? Promise<Result<U, E>>
    : Result<R, E>;

/**
 * Runs `fn` and captures its outcome. A synchronous throw gives a failure at once; a returned
 * thenable gives a promise of a result that never rejects (unless `mapError` itself throws).
 */
function tryResult<R, E = unknown>(
  fn: () => R,
  mapError?: (thrown: unknown) => E,
): TryResult<R, E> {
  const fail = (thrown: unknown): Failure<E> => error(mapError ? mapError(thrown) : (thrown as E));
  let returned: R;
  try {
    returned = fn();
  } catch (thrown) {
    return fail(thrown) as TryResult<R, E>;
  }
  if (isThenable(returned)) {
    return Promise.resolve(returned).then((value) => ok(value), fail) as TryResult<R, E>;
  }
  return ok(returned) as TryResult<R, E>;
}

export const Result = { ok, error, try: tryResult };

/** The text to show for a thrown or rejected value: an exception's message, else the value as text. */
export function messageOf(thrown: unknown): string {
  return thrown instanceof Error ? thrown.message : String(thrown);
}
