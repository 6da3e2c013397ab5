/** What the start-up failure page shows of whatever `init` rejected with. */
export interface StartupErrorView {
  message: string;
  details: string;
  /**
   * What to fix, when the library only may not be read or written: the reset would delete a
   * library that needs nothing but its permission back, so the page leads with this instead.
   */
  fix?: string;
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

// The causes the native side names for a library it may not read or write, each with its path.
const ACCESS_FAULT =
  /the (library file|library's folder) (is read-only|is on a read-only file system|may not be read): (.+)$/;

const FAULT_MESSAGES: Record<string, string> = {
  'is read-only': 'may not be written',
  'is on a read-only file system': 'is on a read-only file system',
  'may not be read': 'may not be read',
};

function accessFaultOf(error: unknown): Omit<StartupErrorView, 'details'> | undefined {
  if (typeof error !== 'string') return undefined;
  const found = ACCESS_FAULT.exec(error);
  if (!found) return undefined;
  const [, what = '', fault = '', path = ''] = found;
  const isFile = what === 'library file';
  const subject = isFile ? 'The library file' : 'The folder of the library';
  const fix =
    fault === 'is on a read-only file system'
      ? 'Mount that file system writable, or move the data folder to a disk that is, then start Korvo again.'
      : `Give your user permission to read and write it (for example: chmod u+rw${isFile ? '' : 'x'} "${path}"), then start Korvo again.`;
  return {
    message: `${subject} ${FAULT_MESSAGES[fault] ?? fault}: ${path}`,
    fix: `${fix} Your library is kept as it is.`,
  };
}

/**
 * A native error string (as a failed migration rejects with) has no message of its own: the
 * page then shows the general sentence, and the string itself below it.
 */
export function describeStartupError(error: unknown): StartupErrorView {
  const access = accessFaultOf(error);
  if (access) return { ...access, details: detailsOf(error) };
  return { message: messageOf(error) ?? NO_MESSAGE, details: detailsOf(error) };
}
