import type { App } from '@korvo/core';

/** The error's message followed by the messages of its causes, joined by ": ". */
export function formatError(error: App.Error): string {
  const parts = [error.message];
  const seen = new Set<App.Error>([error]);
  let cause = error.cause;
  while (cause !== undefined) {
    // A text cause is the last link; an empty one adds nothing.
    if (typeof cause === 'string') {
      if (cause) parts.push(cause);
      break;
    }
    // A cause chain that loops back must not hang the page.
    if (seen.has(cause)) break;
    seen.add(cause);
    parts.push(cause.message);
    cause = cause.cause;
  }
  return parts.join(': ');
}
