import type { App } from '@korvo/core';
import { formatError } from './format';

export type ToastLevel = 'status' | 'success' | 'error' | 'warning' | 'info';

export interface ToastAction {
  label: string;
  handler: () => void;
}

export interface Toast {
  id: string;
  message: string;
  level: ToastLevel;
  /** Milliseconds until it removes itself; undefined: it stays until dismissed. */
  timeout: number | undefined;
  actions?: ToastAction[];
  dismissable: boolean;
}

export interface ToastOptions {
  /** Present without a value: no timer. Left out: the level's default. */
  timeout?: number | undefined;
  actions?: ToastAction[];
  dismissable?: boolean;
}

export const DEFAULT_TIMEOUTS: Readonly<Record<ToastLevel, number | undefined>> = {
  status: 4000,
  success: 3000,
  error: undefined,
  warning: 5000,
  info: 4000,
};

function isAppError(value: unknown): value is App.Error {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as App.Error).type === 'string' &&
    typeof (value as App.Error).message === 'string'
  );
}

/** The notification queue: toasts in the order they were raised, each with its own timers. */
export class ToastManager {
  #toasts = $state<Toast[]>([]);
  // Not observed: timers are bookkeeping, not something the display shows.
  #timers = new Map<string, Set<ReturnType<typeof setTimeout>>>();
  #counter = 0;

  get toasts(): readonly Toast[] {
    return this.#toasts;
  }

  status(message: string, options?: ToastOptions): string {
    return this.#raise('status', message, options);
  }

  success(message: string, options?: ToastOptions): string {
    return this.#raise('success', message, options);
  }

  warning(message: string, options?: ToastOptions): string {
    return this.#raise('warning', message, options);
  }

  info(message: string, options?: ToastOptions): string {
    return this.#raise('info', message, options);
  }

  /** An `App.Error` is also written to the console, so its type and cause survive. */
  error(error: string | App.Error, options?: ToastOptions): string {
    if (isAppError(error)) {
      console.error('[toast:error]', error);
      return this.#raise('error', formatError(error), options);
    }
    return this.#raise('error', error, options);
  }

  dismiss(id: string): void {
    this.#stopTimers(id);
    const index = this.#toasts.findIndex((t) => t.id === id);
    if (index >= 0) this.#toasts.splice(index, 1);
  }

  clear(): void {
    this.cancelTimers();
    this.#toasts.length = 0;
  }

  /** Stops every timer; the toasts stay. */
  cancelTimers(): void {
    for (const id of [...this.#timers.keys()]) this.#stopTimers(id);
  }

  /** Gives every timed toast a new timer of its whole time (running timers are kept). */
  restartTimers(): void {
    for (const t of this.#toasts) if (t.timeout !== undefined) this.#startTimer(t.id, t.timeout);
  }

  #raise(level: ToastLevel, message: string, options: ToastOptions = {}): string {
    const id = `toast-${this.#counter++}`;
    const timeout = 'timeout' in options ? options.timeout : DEFAULT_TIMEOUTS[level];
    const toast: Toast = {
      id,
      message,
      level,
      timeout,
      dismissable: options.dismissable !== false,
    };
    if (options.actions) toast.actions = options.actions;
    this.#toasts.push(toast);
    if (timeout !== undefined) this.#startTimer(id, timeout);
    return id;
  }

  #startTimer(id: string, ms: number): void {
    let timers = this.#timers.get(id);
    if (!timers) {
      timers = new Set();
      this.#timers.set(id, timers);
    }
    const handle = setTimeout(() => this.dismiss(id), ms);
    timers.add(handle);
  }

  #stopTimers(id: string): void {
    const timers = this.#timers.get(id);
    if (!timers) return;
    for (const handle of timers) clearTimeout(handle);
    this.#timers.delete(id);
  }
}

/** The one notification queue of the front end. */
export const toast = new ToastManager();
