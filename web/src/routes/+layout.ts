// A static single-page build: no server rendering, one prebuilt HTML shell per route.
export const ssr = false;
export const prerender = true;
