import { afterEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { findMatchingIANATimezones, getCurrentTimezone, parseISOInZone } from '@korvo/core';
import type { Item } from '$lib/db/photo-columns';
import type { Preferences } from '$lib/preferences';
import { computeReferenceDate, RenameState } from './RenameState.svelte';
import type { RenamableItem } from './cameras';
import { cameraCards } from './page';
import { cameraStatusLine } from './status';

function photo(path: string, fields: Partial<Item> = {}): Item {
  const slash = path.lastIndexOf('/');
  return {
    path,
    filename: path.slice(slash + 1),
    parentPath: path.slice(0, slash),
    isFolder: false,
    camera: 'Canon',
    takenAt: '2024-07-04T14:30:45',
    ...fields,
  };
}

/** The two preference operations the state uses, kept in memory. */
function preferences(template = 'yyyy-MM-dd HH.mm') {
  let prefs = $state({ renameTemplate: template } as Preferences);
  return {
    get: <K extends keyof Preferences>(key: K) => prefs[key],
    set: <K extends keyof Preferences>(key: K, value: Preferences[K]) => {
      prefs = { ...prefs, [key]: value };
    },
  };
}

let cleanups: (() => void)[] = [];
afterEach(() => {
  cleanups.forEach((c) => c());
  cleanups = [];
});

/** A state over reactive items, read inside an effect root like a page would. */
function renameState(initial: Item[], template?: string) {
  let items = $state.raw(initial);
  let state!: RenameState;
  cleanups.push(
    $effect.root(() => {
      state = new RenameState(() => items, preferences(template), {
        renameRaw: () => Promise.reject(new Error('not in these tests')),
        refresh: () => {},
      });
    }),
  );
  return {
    state,
    setItems(next: Item[]) {
      items = next;
      flushSync();
    },
  };
}

const names = (state: RenameState) =>
  [...state.suggestions].map(([item, name]) => [item.filename, name]);

describe('the derived chain', () => {
  it('goes from the view to ready photos and their names', () => {
    const { state } = renameState([
      photo('/a/IMG_1.JPG', { takenAtOffset: 120 }),
      photo('/a/folder', { isFolder: true, camera: undefined, takenAt: undefined }),
      photo('/a/no-camera.jpg', { camera: '' }),
      photo('/a/no-date.jpg', { takenAt: undefined }),
      photo('/a/IMG_2.JPG', { takenAt: '2024-07-04T10:00:00' }),
      photo('/a/IMG_3.JPG', { camera: 'Nikon', takenAtOffset: 60 }),
    ]);
    expect(state.renamableItems.map((i) => i.filename)).toEqual([
      'IMG_1.JPG',
      'IMG_2.JPG',
      'IMG_3.JPG',
    ]);
    expect(state.referenceDate).toEqual(parseISOInZone('2024-07-04T10:00:00', 'UTC'));
    // +120 and +60 are one group each: the tie goes to the first, so the target is +120.
    expect(state.cameras.timezones[0]).toBe(findMatchingIANATimezones(120, state.referenceDate)[0]);
    expect(Object.fromEntries(state.statuses)).toEqual({
      'Canon-120': 'success',
      Canon: 'error',
      'Nikon-60': 'warning',
    });
    expect(state.items).toHaveLength(3);
    expect(state.readyItems.map((i) => i.filename)).toEqual(['IMG_1.JPG', 'IMG_3.JPG']);
    expect(state.blockedCount).toBe(1);
    expect(names(state)).toEqual([
      ['IMG_1.JPG', '2024-07-04 14.30.JPG'],
      ['IMG_3.JPG', '2024-07-04 15.30.JPG'],
    ]);
  });

  it('follows overrides, the target zone, the template, clean-up and the items', () => {
    const view = renameState([
      photo('/a/IMG_1 Rome.JPG', { takenAtOffset: 120 }),
      photo('/a/IMG_2.JPG', { takenAt: '2024-07-04T10:00:00' }),
    ]);
    const { state } = view;
    expect(names(state)).toEqual([['IMG_1 Rome.JPG', '2024-07-04 14.30 Rome.JPG']]);

    state.cameras.setCameraClockDelta('Canon', 0);
    flushSync();
    expect(state.blockedCount).toBe(0);
    expect(names(state)).toContainEqual(['IMG_2.JPG', '2024-07-04 10.00.JPG']);

    state.cameras.setCameraEnabled('Canon', false);
    flushSync();
    expect(state.cameras.all.get('Canon')).toMatchObject({ enabled: false, clockDelta: 0 });
    expect(state.items.map((i) => i.filename)).toEqual(['IMG_1 Rome.JPG']);
    state.cameras.setCameraEnabled('Canon', true);

    state.cameras.targetTimezone = 'Asia/Tokyo';
    state.template = 'yyyyMMdd_HHmmss';
    state.cleanup = false;
    flushSync();
    expect(state.statuses.get('Canon-120')).toBe('warning');
    expect(names(state)).toEqual([
      ['IMG_1 Rome.JPG', '20240704_213045 IMG_1 Rome.JPG'],
      ['IMG_2.JPG', '20240704_100000 IMG_2.JPG'],
    ]);

    view.setItems([photo('/a/IMG_2.JPG', { takenAt: '2024-07-04T10:00:00' })]);
    expect(state.cameras.targetTimezone).toBe('Asia/Tokyo');
    expect(names(state)).toEqual([['IMG_2.JPG', '20240704_100000 IMG_2.JPG']]);
  });

  it('keeps the reference date and the order of groups when photos leave or the view re-sorts', () => {
    const january = photo('/a/IMG_1.JPG', { takenAt: '2024-01-10T09:00:00', takenAtOffset: 60 });
    const july = photo('/a/IMG_2.JPG', { camera: 'Nikon', takenAtOffset: 60 });
    const view = renameState([january, july]);
    const { state } = view;
    flushSync();
    expect(state.cameras.targetTimezone).toBe('Europe/Paris');
    const shown = () => ({
      order: [...state.cameras.all.keys()],
      reference: state.referenceDate.toISOString(),
      statuses: Object.fromEntries(state.statuses),
      names: names(state).sort(),
    });
    const before = shown();
    // Recorded at +60 in July, when Paris is at +120: each photo at its own instant.
    expect(before.names).toContainEqual(['IMG_2.JPG', '2024-07-04 15.30.JPG']);
    expect(before.statuses).toEqual({ 'Canon-60': 'success', 'Nikon-60': 'warning' });
    // Re-sorted, then the January photo gone (renamed out of a search).
    view.setItems([july, january]);
    expect(shown()).toEqual(before);
    view.setItems([july]);
    expect(shown()).toEqual({
      ...before,
      order: ['Nikon-60'],
      statuses: { 'Nikon-60': 'warning' },
      names: [['IMG_2.JPG', '2024-07-04 15.30.JPG']],
    });
  });

  it('shows the latest outcome of a photo renamed more than once', () => {
    const { state } = renameState([photo('/a/x.JPG', { takenAtOffset: 120 })]);
    state.results.set('/a/IMG_1.JPG', { ok: true, value: { path: '/a/x.JPG', filename: 'x.JPG' } });
    state.results.set('/a/x.JPG', { ok: false, error: { type: 'fs/not_found', message: 'gone' } });
    flushSync();
    expect(state.resultFor('/a/x.JPG')).toMatchObject({ ok: false });
    expect(state.resultFor('/a/IMG_1.JPG')).toMatchObject({ ok: true });
  });

  it('counts failed renames among the results the page hands it', () => {
    const { state } = renameState([photo('/a/IMG_1.JPG', { takenAtOffset: 120 })]);
    expect(state.hasErrors).toBe(false);
    state.results.set('/a/IMG_1.JPG', { ok: true, value: { path: '/a/x.JPG', filename: 'x.JPG' } });
    state.results.set('/a/IMG_2.JPG', {
      ok: false,
      error: { type: 'fs/not_found', message: 'gone' },
    });
    flushSync();
    expect(state.errorCount).toBe(1);
    expect(state.hasErrors).toBe(true);
  });
});

describe('a summer-time change among the photos', () => {
  // One phone, noon each day with its true offset, on both sides of a change.
  const noon = (date: string, offset: number, name = `IMG_${date}.JPG`) =>
    photo(`/a/${name}`, { camera: 'Phone', takenAt: `${date}T12:00:00`, takenAtOffset: offset });
  // Each crosses Paris's change and New York's (2024-03-10 and 2024-11-03).
  const SPRING = [noon('2024-03-09', 60), noon('2024-03-30', 60), noon('2024-04-02', 120)];
  const AUTUMN = [noon('2024-10-26', 120), noon('2024-10-28', 60), noon('2024-11-04', 60)];

  it.each([
    ['spring, into the zone taken in', SPRING, 'Europe/Paris', ['12.00', '12.00', '12.00']],
    ['autumn, into the zone taken in', AUTUMN, 'Europe/Paris', ['12.00', '12.00', '12.00']],
    ['spring, into another zone', SPRING, 'America/New_York', ['06.00', '07.00', '06.00']],
    ['autumn, into another zone', AUTUMN, 'America/New_York', ['06.00', '07.00', '06.00']],
  ])('%s: each photo keeps its own hour', (_, photos, zone, hours) => {
    const { state } = renameState(photos, 'yyyy-MM-dd HH.mm.ss');
    state.cameras.targetTimezone = zone;
    flushSync();
    const dates = photos.map((p) => (p.takenAt as string).slice(0, 10));
    expect(names(state)).toEqual(
      photos.map((p, i) => [p.filename, `${dates[i]} ${hours[i]}.00.JPG`]),
    );
    const status = zone === 'Europe/Paris' ? 'success' : 'warning';
    expect(new Set(state.statuses.values())).toEqual(new Set([status]));
  });

  it('offers nothing for a year renamed into the zone it was taken in', () => {
    // Noon each month in Berlin, named with its own hour already: nothing is left to do.
    const year = Array.from({ length: 12 }, (_, m) => {
      const date = `2024-${String(m + 1).padStart(2, '0')}-15`;
      const summer = m >= 3 && m <= 9;
      return noon(date, summer ? 120 : 60, `${date} 12.00.JPG`);
    });
    const { state } = renameState(year);
    state.cameras.targetTimezone = 'Europe/Berlin';
    flushSync();
    expect(state.suggestions.size).toBe(0);
    const cards = cameraCards(state.cameras.all, state.statuses);
    expect(
      cards.map((card) => cameraStatusLine(card.camera, card.status, 'Europe/Berlin')),
    ).toEqual([
      '5 photos · UTC+1 — matches target timezone',
      '7 photos · UTC+2 — matches target timezone',
    ]);
  });
});

describe('camera state', () => {
  it('targets the choice, else the first suggestion, else the computer zone', () => {
    const { cameras } = renameState([photo('/a/1.jpg')]).state;
    expect(cameras.timezones).toEqual([]);
    expect(cameras.targetTimezone).toBe(getCurrentTimezone());
    cameras.targetTimezone = 'Europe/Paris';
    expect(cameras.targetTimezone).toBe('Europe/Paris');
  });

  it('keeps the default once shown over photos, whatever the view does next', () => {
    // Still loading: nothing shown yet, so the photos' zone becomes the default once they come.
    const view = renameState([]);
    const { cameras } = view.state;
    flushSync();
    view.setItems([photo('/a/1.jpg', { takenAtOffset: 540 })]);
    expect(cameras.targetTimezone).toBe('Asia/Tokyo');
    // More groups of another zone, then the first photo gone: the suggestions move, the target not.
    view.setItems([
      photo('/a/1.jpg', { takenAtOffset: 540 }),
      photo('/a/2.jpg', { camera: 'Nikon', takenAtOffset: 60 }),
      photo('/a/3.jpg', { camera: 'Sony', takenAtOffset: 60 }),
    ]);
    view.setItems([photo('/a/2.jpg', { camera: 'Nikon', takenAtOffset: 60 })]);
    expect(cameras.timezones).not.toContain('Asia/Tokyo');
    expect(cameras.targetTimezone).toBe('Asia/Tokyo');
    cameras.targetTimezone = 'Europe/Paris';
    expect(cameras.targetTimezone).toBe('Europe/Paris');
  });

  it('keeps the other field of an override; a new override starts enabled', () => {
    const { state } = renameState([photo('/a/1.jpg')]);
    const { cameras } = state;
    cameras.setCameraClockDelta('Canon', -60);
    flushSync();
    expect(cameras.all.get('Canon')).toMatchObject({ enabled: true, clockDelta: -60 });
    cameras.setCameraEnabled('Canon', false);
    flushSync();
    expect(cameras.all.get('Canon')).toMatchObject({ enabled: false, clockDelta: -60 });
    cameras.setCameraClockDelta('Canon', undefined);
    flushSync();
    expect(cameras.all.get('Canon')).toMatchObject({ enabled: false, clockDelta: undefined });
  });
});

describe('the reference date', () => {
  const items = (...times: string[]) =>
    times.map((takenAt, i) => photo(`/a/${i}.jpg`, { takenAt }) as RenamableItem);

  it('is the earliest capture time read as a wall time, or now', () => {
    const date = computeReferenceDate(items('2024-07-04T14:30:45', '2023-01-02T03:04:05'));
    expect(date.toISOString()).toBe('2023-01-02T03:04:05.000Z');
    const skipped = computeReferenceDate(items('2024-07-04T14:30:45', '0000-00-00T00:00:00'));
    expect(skipped.toISOString()).toBe('2024-07-04T14:30:45.000Z');
    const before = Date.now();
    expect(computeReferenceDate([]).getTime()).toBeGreaterThanOrEqual(before);
  });
});
