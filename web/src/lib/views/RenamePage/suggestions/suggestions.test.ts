import { describe, expect, it } from 'vitest';
import { findMatchingIANATimezones, parseISOInZone } from '@korvo/core';
import {
  buildCamerasMap,
  cameraKey,
  CAMERA_ACCENTS,
  cameraAccent,
  getCameraStatus,
  getCameraStatusSortOrder,
  type CameraInfo,
  type CameraOverride,
  type RenamableItem,
  type RenameOptions,
} from '../cameras';
import {
  buildKnownTimezones,
  buildSuggestionsMap,
  isMachineToken,
  nameKey,
  normalizeTemplate,
  planSuggestions,
  suggest,
  suggestDate,
  TEMPLATE_PRESETS,
} from '.';

function photo(path: string, fields: Partial<RenamableItem> = {}): RenamableItem {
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

function camera(fields: Partial<CameraInfo> = {}): CameraInfo {
  return {
    name: 'Canon',
    enabled: true,
    originalOffset: undefined,
    clockDelta: undefined,
    itemCount: 1,
    ...fields,
  };
}

const JULY = parseISOInZone('2024-07-04T14:30:45', 'UTC') as Date;
// Lagos keeps +60 all year: the example's target offset without a daylight-saving question.
const LAGOS = 'Africa/Lagos';

function options(fields: Partial<RenameOptions> = {}): RenameOptions {
  return {
    template: 'yyyy-MM-dd HH.mm',
    cleanup: true,
    targetTimezone: 'Africa/Lagos',
    referenceDate: JULY,
    ...fields,
  };
}

it('runs in the zone the project pins', () => {
  expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(process.env.TZ);
});

describe('machine tokens', () => {
  it.each([
    ['IMG_1234', true],
    ['DSC01234', true],
    ['20230501_120000', true],
    ['P1000234', true],
    ['-', true],
    ['2024-07-04', true],
    ['NYC', false],
    ['2023', false],
    ['img_1234', false],
    ['Img_1234', false],
    ['Paris', false],
    ['(2)', false],
    ['IMG 1234', false],
    ['', false],
  ])('%j is a machine token: %s', (token, expected) => {
    expect(isMachineToken(token)).toBe(expected);
  });
});

describe('suggested names', () => {
  const offsetTwo = { originalOffset: 120, clockDelta: undefined };
  const context = (fields: { template?: string; cleanup?: boolean } = {}) => ({
    template: 'yyyy-MM-dd HH.mm',
    cleanup: true,
    targetTimezone: LAGOS,
    ...fields,
  });

  it.each([
    // [file name, camera, template, clean-up, suggestion]
    ['IMG_1234.JPG', offsetTwo, 'yyyy-MM-dd HH.mm', true, '2024-07-04 13.30.JPG'],
    ['IMG_1234.JPG', offsetTwo, 'yyyy-MM-dd HH.mm', false, '2024-07-04 13.30 IMG_1234.JPG'],
    ['IMG_1234 Paris.JPG', offsetTwo, 'yyyy-MM-dd HH.mm', true, '2024-07-04 13.30 Paris.JPG'],
    [
      'IMG_1234.JPG',
      { originalOffset: 120, clockDelta: -60 },
      'yyyy-MM-dd HH.mm',
      true,
      '2024-07-04 12.30.JPG',
    ],
    // No recorded offset: the wall time plus the correction, not converted.
    [
      'IMG_1234.JPG',
      { originalOffset: undefined, clockDelta: 0 },
      'yyyy-MM-dd HH.mm',
      true,
      '2024-07-04 14.30.JPG',
    ],
    [
      'IMG_1234.JPG',
      { originalOffset: 60, clockDelta: 1440 },
      'yyyyMMdd_HHmmss',
      true,
      '20240705_143045.JPG',
    ],
    ['IMG_1234.JPG', offsetTwo, 'yyyy-MM-dd HH.mm.ss', true, '2024-07-04 13.30.45.JPG'],
    // Template None: clean-up alone, and it collapses white space.
    ['IMG_1234 Paris.jpg', offsetTwo, '', true, 'Paris.jpg'],
    ['Trip   to  IMG_1 Rome.jpg', offsetTwo, '', true, 'Trip to Rome.jpg'],
    ['IMG_1234 Paris.jpg', offsetTwo, '', false, 'IMG_1234 Paris.jpg'],
    // A stem that clean-up empties gives the date alone; without a date, no suggestion.
    ['DSC_0001.nef', offsetTwo, 'yyyy-MM-dd HH.mm', true, '2024-07-04 13.30.nef'],
    ['DSC_0001.nef', offsetTwo, '', true, undefined],
    ['IMG_1234', offsetTwo, 'yyyy-MM-dd HH.mm', true, '2024-07-04 13.30'],
    ['archive.tar.gz', offsetTwo, 'yyyy-MM-dd HH.mm', true, '2024-07-04 13.30 archive.tar.gz'],
  ])('%s (%j, %j, clean-up %s) → %s', (filename, cam, template, cleanup, expected) => {
    const item = photo(`/lib/${filename}`);
    expect(suggest(item, cam, context({ template, cleanup }))).toBe(expected);
  });

  it('leaves the stem as it is when the capture time cannot be read', () => {
    const item = photo('/lib/IMG_1 Oslo.jpg', { takenAt: '2024-02-30T10:00:00' });
    expect(suggest(item, offsetTwo, context())).toBe('Oslo.jpg');
    expect(suggestDate('not a date', offsetTwo, LAGOS, 'yyyy')).toBeUndefined();
  });

  it.each([
    // Wall times are zone-free: the computer's daylight-saving gaps and repeats change nothing.
    ['2024-03-31T02:30:00', { originalOffset: undefined, clockDelta: 60 }, '2024-03-31 03.30'],
    ['2024-03-10T02:30:00', { originalOffset: undefined, clockDelta: 0 }, '2024-03-10 02.30'],
    ['2024-10-27T02:30:00', { originalOffset: 120, clockDelta: undefined }, '2024-10-27 01.30'],
    ['2024-11-03T01:30:00', { originalOffset: -300, clockDelta: 30 }, '2024-11-03 08.00'],
    ['2024-12-31T23:30:00', { originalOffset: 0, clockDelta: 60 }, '2025-01-01 01.30'],
  ])('%s with %j gives %s in every zone of the computer', (takenAt, cam, expected) => {
    expect(suggestDate(takenAt, cam, LAGOS, 'yyyy-MM-dd HH.mm')).toBe(expected);
  });
});

describe('camera groups and statuses', () => {
  it('keys by camera and offset whenever one is recorded, 0 included', () => {
    const items = [
      photo('/a/1.jpg', { takenAtOffset: 0 }),
      photo('/a/2.jpg'),
      photo('/a/3.jpg', { takenAtOffset: 0 }),
      photo('/a/4.jpg', { camera: 'Nikon', takenAtOffset: 540 }),
      photo('/a/5.jpg', { takenAtOffset: 120 }),
    ];
    expect(items.map(cameraKey)).toEqual(['Canon-0', 'Canon', 'Canon-0', 'Nikon-540', 'Canon-120']);
    const overrides = new Map<string, CameraOverride>([
      ['Canon', { enabled: false, clockDelta: 0 }],
    ]);
    const map = buildCamerasMap(items, overrides);
    expect([...map.keys()]).toEqual(['Canon-0', 'Canon', 'Nikon-540', 'Canon-120']);
    expect(map.get('Canon-0')).toEqual(camera({ originalOffset: 0, itemCount: 2 }));
    expect(map.get('Canon')).toEqual(camera({ enabled: false, clockDelta: 0 }));
    expect(map.get('Nikon-540')).toEqual(camera({ name: 'Nikon', originalOffset: 540 }));
  });

  it.each([
    [camera({ enabled: false, originalOffset: 60 }), 'disabled', 3],
    [camera(), 'error', 0],
    [camera({ clockDelta: 0 }), 'success', 2],
    [camera({ clockDelta: -90 }), 'success', 2],
    [camera({ originalOffset: 60 }), 'success', 2],
    [camera({ originalOffset: 60, clockDelta: 30 }), 'success', 2],
    [camera({ originalOffset: 120 }), 'warning', 1],
    [camera({ originalOffset: 0, clockDelta: 0 }), 'warning', 1],
  ])('%j is %s', (cam, status, order) => {
    const s = getCameraStatus(cam, options());
    expect(s).toBe(status);
    expect(getCameraStatusSortOrder(s)).toBe(order);
  });

  it('takes the target offset at the reference date', () => {
    const paris = { targetTimezone: 'Europe/Paris' };
    const cam = camera({ originalOffset: 60 });
    expect(getCameraStatus(cam, options({ ...paris, referenceDate: JULY }))).toBe('warning');
    const january = parseISOInZone('2024-01-10T09:00:00', 'UTC') as Date;
    expect(getCameraStatus(cam, options({ ...paris, referenceDate: january }))).toBe('success');
  });

  it('gives the eight accents in order, round again after eight', () => {
    expect(CAMERA_ACCENTS).toEqual([
      'blue',
      'violet',
      'teal',
      'amber',
      'rose',
      'cyan',
      'lime',
      'fuchsia',
    ]);
    expect([0, 7, 8, 9].map(cameraAccent)).toEqual(['blue', 'fuchsia', 'blue', 'violet']);
  });
});

describe('suggested target zones', () => {
  const groups = (...offsets: (number | undefined)[]) =>
    new Map(
      offsets.map((originalOffset, i) => [
        `c${i}`,
        camera({ originalOffset, itemCount: 1 + i * 50 }),
      ]),
    );

  it('orders offsets by the number of groups, not photos, and lists zones in table order', () => {
    // The +120 group holds most photos, but two groups recorded +60.
    const zones = buildKnownTimezones(groups(60, undefined, 120, 60), JULY);
    const sixty = findMatchingIANATimezones(60, JULY);
    expect(sixty.slice(0, 2)).toEqual(['Europe/London', 'Africa/Lagos']);
    expect(zones).toEqual([...sixty, ...findMatchingIANATimezones(120, JULY)]);
  });

  it('keeps the order of first appearance on ties and lists no zone twice', () => {
    const zones = buildKnownTimezones(groups(120, 60, 60, 120, 330), JULY);
    expect(zones).toEqual([
      ...findMatchingIANATimezones(120, JULY),
      ...findMatchingIANATimezones(60, JULY),
      'Asia/Kolkata',
    ]);
    expect(new Set(zones).size).toBe(zones.length);
  });

  it('suggests nothing without recorded offsets or for an offset no zone has', () => {
    expect(buildKnownTimezones(groups(undefined), JULY)).toEqual([]);
    expect(buildKnownTimezones(groups(17), JULY)).toEqual([]);
  });
});

describe('the suggestions map', () => {
  const cameras = new Map([
    ['Canon-120', camera({ originalOffset: 120 })],
    ['Canon', camera({ clockDelta: 0 })],
  ]);

  it('tells equal names apart within a folder by path order, never across folders', () => {
    const items = [
      photo('/b/IMG_3.JPG', { takenAtOffset: 120 }),
      photo('/b/IMG_10.JPG', { takenAtOffset: 120 }),
      photo('/b/IMG_2.JPG', { takenAtOffset: 120 }),
      photo('/c/IMG_1.JPG', { takenAtOffset: 120 }),
      photo('/b/DSC_9.jpg', { takenAtOffset: 120 }),
    ];
    const map = buildSuggestionsMap(items, cameras, options());
    expect([...map].map(([item, name]) => [item.path, name])).toEqual([
      ['/b/IMG_3.JPG', '2024-07-04 13.30 (3).JPG'],
      ['/b/IMG_10.JPG', '2024-07-04 13.30.JPG'],
      ['/b/IMG_2.JPG', '2024-07-04 13.30 (2).JPG'],
      ['/c/IMG_1.JPG', '2024-07-04 13.30.JPG'],
      // The extension keeps its case, so this name is not the same.
      ['/b/DSC_9.jpg', '2024-07-04 13.30.jpg'],
    ]);
  });

  it('orders a conflict by a locale comparison of the paths, not by code units', () => {
    // By code units "AB1" comes first ("_" is above "B"); the locale puts punctuation first.
    const items = [
      photo('/b/AB1.JPG', { takenAtOffset: 120 }),
      photo('/b/A_1.JPG', { takenAtOffset: 120 }),
    ];
    const map = buildSuggestionsMap(items, cameras, options({ template: 'yyyy' }));
    expect([...map.values()]).toEqual(['2024 (2).JPG', '2024.JPG']);
  });

  it('gives a free name without its number, and numbers after a name another file holds', () => {
    const cams = new Map([['Canon-120', camera({ originalOffset: 120 })]]);
    const at = (path: string, takenAt: string) => photo(path, { takenAt, takenAtOffset: 120 });
    const listed = (...items: { path: string; filename: string; parentPath?: string }[]) =>
      new Map(items.map((item) => [nameKey(item), item as RenamableItem]));
    const plan = (items: RenamableItem[], held = listed()) =>
      Object.fromEntries(
        [
          ...planSuggestions(items, cams, options({ template: 'yyyy-MM-dd HH.mm' }), held).names,
        ].map(([item, name]) => [item.filename, name]),
      );
    // Numbered by an earlier batch, alone now: the number goes.
    expect(plan([at('/b/2024-07-04 13.30 (3).JPG', '2024-07-04T14:30:45')])).toEqual({
      '2024-07-04 13.30 (3).JPG': '2024-07-04 13.30.JPG',
    });
    // A file the view lists holds the plain name: the photo keeps its (2), and a newcomer
    // takes the next number.
    const squatter = photo('/b/2024-07-04 13.30.JPG', { camera: undefined });
    const second = at('/b/2024-07-04 13.30 (2).JPG', '2024-07-04T14:30:10');
    const newcomer = at('/b/IMG_1.JPG', '2024-07-04T14:30:50');
    expect(plan([second, newcomer], listed(squatter, second, newcomer))).toEqual({
      'IMG_1.JPG': '2024-07-04 13.30 (3).JPG',
    });
  });

  it('leaves out photos whose suggestion is empty or their current name', () => {
    const items = [
      photo('/b/2024-07-04 13.30.JPG', { takenAtOffset: 120 }),
      photo('/b/IMG_1.JPG', { takenAtOffset: 120 }),
      photo('/b/Rome.JPG'),
    ];
    const names = buildSuggestionsMap(items, cameras, options());
    expect([...names.keys()].map((item) => item.filename)).toEqual(['IMG_1.JPG', 'Rome.JPG']);
    expect(buildSuggestionsMap(items, cameras, options({ template: '' })).size).toBe(0);
  });
});

describe('templates', () => {
  it('keeps None and the presets and resets anything else to None', () => {
    expect(TEMPLATE_PRESETS).toEqual([
      'yyyy-MM-dd HH.mm',
      'yyyy-MM-dd HH.mm.ss',
      'yyyyMMdd_HHmmss',
    ]);
    expect(['', ...TEMPLATE_PRESETS].map(normalizeTemplate)).toEqual(['', ...TEMPLATE_PRESETS]);
    expect(normalizeTemplate('dd.MM.yyyy')).toBe('');
  });
});
