import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The router's functions, replaced by recorders.
const router = vi.hoisted(() => ({
  calls: [] as { fn: string; url: string; options?: unknown }[],
}));
vi.mock('$app/navigation', () => ({
  goto: async (url: string, options?: unknown) => {
    router.calls.push({ fn: 'goto', url, options });
  },
  replaceState: (url: string) => {
    router.calls.push({ fn: 'replaceState', url });
  },
}));

const url = await import('./url');

/** Where the window is, as jsdom sees it (the router's page URL is not involved). */
function setLocation(path: string) {
  window.history.replaceState(null, '', path);
}

beforeEach(() => {
  router.calls.length = 0;
  setLocation('/');
});

describe('URL builders', () => {
  it.each([
    [{}, '/browse'],
    [{ folder: '/a b', layout: 'grid' }, '/browse?folder=%2Fa+b'],
    [{ folder: '/a b', layout: 'list' }, '/browse?folder=%2Fa+b&layout=list'],
    // Fixed order whatever the caller's order; empty values are left out.
    [
      { item: '/p/x.jpg', layout: 'carousel', scope: '/p', q: 'tag:dog', folder: '/p' },
      '/browse?folder=%2Fp&q=tag%3Adog&scope=%2Fp&layout=carousel&item=%2Fp%2Fx.jpg',
    ],
    [{ folder: '', q: '', scope: '', item: '' }, '/browse'],
    [{ q: 'a&b=c+d #e' }, '/browse?q=a%26b%3Dc%2Bd+%23e'],
  ] as const)('browseUrl(%o) is %s', (params, expected) => {
    expect(url.browseUrl(params)).toBe(expected);
  });

  it('builds search, person, people and settings URLs', () => {
    expect(url.searchUrl('beach')).toBe('/browse?q=beach');
    expect(url.searchUrl('beach', 'list')).toBe('/browse?q=beach&layout=list');
    expect(url.searchUrl('beach', 'grid')).toBe('/browse?q=beach');
    expect(url.personSearchUrl('p')).toBe('/browse?q=personId%3Ap');
    expect(url.personSearchUrl('a b')).toBe('/browse?q=personId%3A%22a+b%22');
    expect(url.peopleSearchUrl(['a', 'b'])).toBe('/browse?q=personIds%3Aa%2Cb');
    expect(url.settingsUrl()).toBe('/settings');
    expect(url.settingsUrl('ai')).toBe('/settings#ai');
  });
});

describe('navigation helpers', () => {
  it.each([
    ['gotoFolder', () => url.gotoFolder('/p/a b'), '/browse?folder=%2Fp%2Fa+b', undefined],
    [
      'gotoFolder with an item',
      () => url.gotoFolder('/p', '/p/x.jpg'),
      '/browse?folder=%2Fp&item=%2Fp%2Fx.jpg',
      undefined,
    ],
    ['gotoHome', () => url.gotoHome(), '/home', undefined],
    ['gotoRoot', () => url.gotoRoot(), '/', undefined],
    ['gotoWelcome', () => url.gotoWelcome(), '/welcome', { replaceState: true }],
    ['gotoSearch', () => url.gotoSearch('dog'), '/browse?q=dog', {}],
    [
      'gotoSearch scoped, replacing, keeping the scroll',
      () => url.gotoSearch('dog', { scope: '/p', replaceState: true, noScroll: true }),
      '/browse?q=dog&scope=%2Fp',
      { replaceState: true, noScroll: true },
    ],
    [
      'gotoSearch of nothing within a folder',
      () => url.gotoSearch('', { scope: '/p', replaceState: true }),
      '/browse?folder=%2Fp',
      { replaceState: true },
    ],
    ['gotoPeople', () => url.gotoPeople(), '/people', undefined],
    ['gotoSettings', () => url.gotoSettings('appearance'), '/settings#appearance', undefined],
    ['gotoHelp', () => url.gotoHelp(), '/help', undefined],
    ['gotoWhatsNew', () => url.gotoWhatsNew(), '/whats-new', undefined],
  ] as const)('%s', async (_name, go, expected, options) => {
    await go();
    expect(router.calls).toEqual([{ fn: 'goto', url: expected, options }]);
  });

  it('never carries the layout into another folder or a search', async () => {
    setLocation('/browse?folder=%2Fp&layout=list');
    await url.gotoFolder('/p/sub');
    await url.gotoSearch('dog');
    expect(router.calls.map((c) => c.url)).toEqual(['/browse?folder=%2Fp%2Fsub', '/browse?q=dog']);
  });

  it('swallows a failed navigation and resolves once the router is done', async () => {
    const nav = await import('$app/navigation');
    const spy = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let finish!: () => void;
    const goto = vi.spyOn(nav, 'goto');
    goto.mockImplementationOnce(() => new Promise<void>((r) => (finish = r)));
    let done = false;
    const home = url.gotoHome().then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    finish();
    await home;
    expect(done).toBe(true);

    goto.mockImplementationOnce(() => Promise.reject(new Error('load failed')));
    await expect(url.gotoFolder('/x')).resolves.toBeUndefined();
    goto.mockRestore();
    spy.mockRestore();
  });
});

describe('shallow URL changes', () => {
  let spell = 0;
  // Each case starts after a quiet spell, so its first change goes out at once.
  beforeEach(() => {
    vi.useFakeTimers();
    // Later than any write of an earlier case.
    vi.setSystemTime(Date.now() + 3_600_000 * ++spell);
  });
  afterEach(() => {
    vi.runOnlyPendingTimers();
    vi.useRealTimers();
  });

  it('set and clear the item from the window location, replacing the entry', () => {
    setLocation('/browse?folder=%2Fp&layout=list#top');
    url.setCurrentItem('/p/a b.jpg');
    expect(router.calls).toEqual([
      { fn: 'replaceState', url: '/browse?folder=%2Fp&layout=list&item=%2Fp%2Fa+b.jpg' },
    ]);

    // The router does not move the window itself; the next change starts from where it is.
    vi.advanceTimersByTime(1000);
    setLocation('/browse?folder=%2Fp&layout=list&item=%2Fp%2Fa+b.jpg');
    url.clearCurrentItem();
    expect(router.calls.slice(1)).toEqual([
      { fn: 'replaceState', url: '/browse?folder=%2Fp&layout=list' },
    ]);
  });

  it('apply a caller change and skip a change that changes nothing', () => {
    setLocation('/browse?q=dog');
    url.replaceCurrentUrl((u) => u.searchParams.set('layout', 'carousel'));
    vi.advanceTimersByTime(1000);
    url.clearCurrentItem();
    vi.advanceTimersByTime(1000);
    expect(router.calls).toEqual([{ fn: 'replaceState', url: '/browse?q=dog&layout=carousel' }]);
  });

  it('merge quick changes into one write of the latest, starting from the pending address', () => {
    setLocation('/browse?folder=%2Fp');
    // The mock router does not move the window: each write is mirrored by hand.
    url.setCurrentItem('/p/1.jpg');
    setLocation('/browse?folder=%2Fp&item=%2Fp%2F1.jpg');
    for (let i = 2; i <= 200; i++) url.setCurrentItem(`/p/${i}.jpg`);
    url.replaceCurrentUrl((u) => u.searchParams.set('layout', 'list'));
    expect(url.currentLocation()).toBe('/browse?folder=%2Fp&item=%2Fp%2F200.jpg&layout=list');
    expect(router.calls).toHaveLength(1);
    vi.advanceTimersByTime(250);
    expect(router.calls.map((c) => c.url)).toEqual([
      '/browse?folder=%2Fp&item=%2Fp%2F1.jpg',
      '/browse?folder=%2Fp&item=%2Fp%2F200.jpg&layout=list',
    ]);
  });

  it('drop a merged change when a navigation moved the window first', () => {
    setLocation('/browse?folder=%2Fp');
    url.setCurrentItem('/p/1.jpg');
    setLocation('/browse?folder=%2Fp&item=%2Fp%2F1.jpg');
    url.setCurrentItem('/p/2.jpg');
    setLocation('/browse?folder=%2Fq');
    expect(url.currentLocation()).toBe('/browse?folder=%2Fq');
    vi.advanceTimersByTime(1000);
    expect(router.calls).toHaveLength(1);
  });
});
