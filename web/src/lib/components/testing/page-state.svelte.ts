// Test stand-in for the router's page state: a URL the test changes as a navigation would.
export const page = $state({ url: new URL('http://localhost/settings') });
