import type { Reroute } from '@sveltejs/kit';

/**
 * The window opens the packaged "index.html"; the router knows that page as "/". Other
 * pages are asked for by their route path, so only the entry page needs mapping.
 */
export const reroute: Reroute = ({ url }) => (url.pathname === '/index.html' ? '/' : undefined);
