/**
 * The faces module's one asynchronous lock. Multi-statement writes that create or delete
 * groups run under it, and a clustering run holds it throughout, so one operation's orphan
 * clean-up never deletes a group another has just created. Not re-entrant: code holding it
 * calls the unlocked forms of the inner steps.
 */
let tail: Promise<unknown> = Promise.resolve();

/** Runs `fn` once every earlier holder has settled; the lock passes on whatever `fn` does. */
export function withFacesLock<T>(fn: () => Promise<T>): Promise<T> {
  const run = tail.then(fn);
  tail = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}
