// See https://svelte.dev/docs/kit/types#app.d.ts
import type { App as Core } from '@korvo/core';

declare global {
  namespace App {
    // The router's page errors are the application's own error records.
    interface Error extends Core.Error {}
  }
}

export {};
