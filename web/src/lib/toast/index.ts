export { toast, ToastManager, DEFAULT_TIMEOUTS } from './toast.svelte';
export type { Toast, ToastAction, ToastLevel, ToastOptions } from './toast.svelte';
export { formatError } from './format';
export { default as Toaster } from './Toaster.svelte';
