// See https://svelte.dev/docs/kit/types#app.d.ts
import type { App as Core } from '@korvo/core';

declare global {
  /** The application version, from the package (build constant). */
  const __KORVO_VERSION__: string;
  /** When the front end was built, ISO 8601 UTC (build constant). */
  const __KORVO_BUILD_TIME__: string;

  namespace App {
    // The router's page errors are the application's own error records.
    interface Error extends Core.Error {}
  }
}

export {};
