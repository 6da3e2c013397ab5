/** What the start-up failure page shows of whatever `init` rejected with. */
export interface StartupErrorView {
  message: string;
  details: string;
}

export const NO_MESSAGE = 'An unexpected error occurred during initialization.';

function messageOf(error: unknown): string | undefined {
  if (typeof error !== 'object' || error === null) return undefined;
  const message = (error as { message?: unknown }).message;
  return typeof message === 'string' && message !== '' ? message : undefined;
}

function detailsOf(error: unknown): string {
  if (error instanceof Error) return error.stack || String(error);
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null) {
    const stack = (error as { stack?: unknown }).stack;
    if (typeof stack === 'string' && stack) return stack;
    try {
      return JSON.stringify(error) ?? String(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

/**
 * A native error string (as a failed migration rejects with) has no message of its own: the
 * page then shows the general sentence, and the string itself below it.
 */
export function describeStartupError(error: unknown): StartupErrorView {
  return { message: messageOf(error) ?? NO_MESSAGE, details: detailsOf(error) };
}
