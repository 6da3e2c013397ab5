import { describe, expect, it, vi } from 'vitest';
import {
  mayRestoreLastLocation,
  recoveredNotice,
  redirectFromRoot,
  type RootRedirect,
} from './root-redirect';

function redirect(welcomed: boolean, restore?: () => Promise<boolean>) {
  const log: string[] = [];
  const r: RootRedirect = {
    welcomed,
    gotoWelcome: async () => void log.push('/welcome'),
    gotoHome: async () => void log.push('/home'),
  };
  if (restore)
    r.restoreLastLocation = async () => {
      const navigated = await restore();
      if (navigated) log.push('/browse');
      return navigated;
    };
  return { r, log };
}

describe('redirectFromRoot', () => {
  it('sends a first run to the welcome page without looking at the roots', async () => {
    const restore = vi.fn(async () => true);
    const { r, log } = redirect(false, restore);
    await redirectFromRoot(r);
    expect(log).toEqual(['/welcome']);
    expect(restore).not.toHaveBeenCalled();
  });

  it.each([
    ['reopens the last location', async () => true, ['/browse']],
    ['goes home when no recent location is under a connected root', async () => false, ['/home']],
    [
      'goes home when the roots cannot be read',
      () => Promise.reject('no such table: roots'),
      ['/home'],
    ],
  ])('%s', async (_label, restore, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { r, log } = redirect(true, restore);
    await redirectFromRoot(r);
    expect(log).toEqual(expected);
    warn.mockRestore();
  });

  it('goes home when there is nothing to restore from', async () => {
    const { r, log } = redirect(true);
    await redirectFromRoot(r);
    expect(log).toEqual(['/home']);
  });
});

describe('recoveredNotice', () => {
  it('tells why the page was loaded again, and nothing on an ordinary start', () => {
    expect(recoveredNotice('?recovered=ended')).toBe(
      'The window’s page ended unexpectedly and was loaded again.',
    );
    expect(recoveredNotice('?recovered=again')).toBe(
      'The window’s page ended unexpectedly and was loaded again.',
    );
    expect(recoveredNotice('')).toBeUndefined();
    expect(recoveredNotice('?recovered=other')).toBeUndefined();
  });
});

describe('mayRestoreLastLocation', () => {
  it.each([
    ['', true],
    ['?recovered=ended', true],
    ['?recovered=again', false],
    ['?recovered=other', true],
  ])('for %j answers %s', (search, expected) => {
    expect(mayRestoreLastLocation(search)).toBe(expected);
  });
});
