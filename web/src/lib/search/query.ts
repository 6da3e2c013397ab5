import type { SqlParam } from '$lib/bridge';
import { PHOTO_AI_JOIN, PHOTO_SELECT } from '$lib/db/photo-columns';
import { subtreeCondition } from '$lib/db/subtree';
import { isPeriod, readNear, splitDateRange } from './parser';
import type { HasFilter, SearchQuery, SortField, SortSpec } from './types';

/** One statement with its parameters in placeholder order. */
export interface SearchSQL {
  sql: string;
  params: SqlParam[];
}

/** Folders first, then file names regardless of ASCII case. */
export const SEARCH_ORDER = 'p.is_folder DESC, p.filename COLLATE NOCASE ASC';

const SORT_TERMS: Record<SortField, (column: (name: string) => string, dir: string) => string> = {
  // As the listings compare names.
  name: (c, dir) => `${c('filename')} COLLATE NOCASE ${dir}`,
  // Photos without a capture time come last in either direction.
  date: (c, dir) => `${c('taken_at')} IS NULL, ${c('taken_at')} ${dir}`,
  size: (c, dir) => `${c('size')} ${dir}`,
};

/**
 * The orderings a search asks for (`sort:`), in order, as ORDER BY terms on the photo columns
 * of `table`. Only known fields and the two directions become SQL: a record built elsewhere
 * never puts its text into the statement.
 */
export function sortTerms(sort: readonly SortSpec[] | undefined, table = 'p'): string[] {
  const column = (name: string) => `${table}.${name}`;
  return (sort ?? []).flatMap(({ field, direction }) => {
    const term = Object.hasOwn(SORT_TERMS, field) ? SORT_TERMS[field] : undefined;
    return term ? [term(column, direction === 'desc' ? 'DESC' : 'ASC')] : [];
  });
}

/** Makes "%", "_" and "\" in user text match themselves in a LIKE with `ESCAPE '\'`. */
export function escapeLike(text: string): string {
  return text.replace(/[\\%_]/g, (ch) => `\\${ch}`);
}

function contains(text: string): string {
  return `%${escapeLike(text)}%`;
}

const LIKE = "LIKE ? ESCAPE '\\'";
const NOT_LIKE = "NOT LIKE ? ESCAPE '\\'";

/**
 * FTS5 match text of one token: a quoted phrase (quotes inside doubled), a prefix search when
 * the token ends with "*".
 */
export function buildFtsMatch(token: string): string {
  const prefix = token.endsWith('*');
  const body = prefix ? token.slice(0, -1) : token;
  return `"${body.replaceAll('"', '""')}"${prefix ? '*' : ''}`;
}

/** Free text as search tokens: quoted phrases stay together, the quotes themselves are dropped. */
export function tokenizeText(text: string): string[] {
  const tokens: string[] = [];
  let current = '';
  let quoted = false;
  const end = () => {
    if (current) tokens.push(current);
    current = '';
  };
  for (const ch of text) {
    if (ch === '"') {
      if (quoted) end();
      quoted = !quoted;
    } else if (ch === ' ' && !quoted) {
      end();
    } else {
      current += ch;
    }
  }
  end();
  return tokens;
}

/** The subtree of a folder: rows whose parent is the folder or lies below it (exact prefix). */
export function scopeCondition(scope: string, column = 'p.parent_path'): SearchSQL {
  return subtreeCondition(scope, column);
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

// "." sorts right after "-": above every capture time of the year 9999.
const AFTER_YEAR_9999 = '9999.';

function timeText(year: number, month: number, day: number): string {
  // Capture times carry four-digit years; shorter ones would not sort among them.
  if (year > 9999) return AFTER_YEAR_9999;
  return `${String(year).padStart(4, '0')}-${pad2(month)}-${pad2(day)}T00:00:00`;
}

function daysInMonth(year: number, month: number): number {
  if (month === 2) return year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0) ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/**
 * A year, month or day as the half-open range of capture-time texts it covers. Digits outside
 * the calendar (month 13, day 45) give ranges that real capture times never fall into.
 */
export function periodRange(period: string): [string, string] {
  const [year = 0, month, day] = period.split('-').map(Number);
  if (month === undefined) return [timeText(year, 1, 1), timeText(year + 1, 1, 1)];
  const nextMonth = (): [number, number] => (month >= 12 ? [year + 1, 1] : [year, month + 1]);
  if (day === undefined) return [timeText(year, month, 1), timeText(...nextMonth(), 1)];
  const next =
    day < daysInMonth(year, month) ? timeText(year, month, day + 1) : timeText(...nextMonth(), 1);
  return [timeText(year, month, day), next];
}

/** Earth metres per degree of latitude. */
const METRES_PER_DEGREE = 111320;

// Photos with faces as lists built once: a correlated probe of the faces index for every photo
// costs more than the rest of a search (photo_path is never NULL, so a list answers as EXISTS
// would).
const FACE_PHOTOS = 'p.path IN (SELECT f.photo_path FROM faces f';
const PERSON_NAMED = `${FACE_PHOTOS} JOIN people pe ON pe.id = f.person_id WHERE pe.name ${LIKE})`;
const FTS_ROWS = 'p.rowid IN (SELECT rowid FROM photos_fts WHERE photos_fts MATCH ?)';

// Free text: the file name, the full-text index or a person's name. As a test of each row, for
// a search that excludes it or reads few rows anyway. As three row lists otherwise: the engine
// can then read just the listed rows instead of testing every photo against two lists (all
// three hold photos' own row ids, so they answer as the tests do).
const TEXT_MATCH = `(p.filename ${LIKE} OR ${FTS_ROWS} OR ${PERSON_NAMED})`;
const TEXT_ROWS =
  `(p.rowid IN (SELECT rowid FROM photos WHERE filename ${LIKE}) OR ${FTS_ROWS} OR ` +
  'p.rowid IN (SELECT rowid FROM photos WHERE path IN (SELECT f.photo_path FROM faces f ' +
  `JOIN people pe ON pe.id = f.person_id WHERE pe.name ${LIKE})))`;

const HAS_CONDITIONS: Record<HasFilter, string> = {
  faces: `${FACE_PHOTOS})`,
  tags: "(a.tags IS NOT NULL AND a.tags != '[]')",
  location: '(p.latitude IS NOT NULL AND p.longitude IS NOT NULL)',
};

/** The longitude condition of a box, split in two where it crosses the 180th meridian. */
export function longitudeRanges(lo: number, hi: number): { sql: string; params: number[] } {
  if (hi - lo >= 360) return { sql: '', params: [] };
  if (lo < -180)
    return {
      sql: ' AND (p.longitude BETWEEN ? AND 180 OR p.longitude BETWEEN -180 AND ?)',
      params: [lo + 360, hi],
    };
  if (hi > 180)
    return {
      sql: ' AND (p.longitude BETWEEN ? AND 180 OR p.longitude BETWEEN -180 AND ?)',
      params: [lo, hi - 360],
    };
  return { sql: ' AND p.longitude BETWEEN ? AND ?', params: [lo, hi] };
}

/** Turns a search record into one filter statement; the row limit is the last parameter. */
export function buildSearchQuery(q: SearchQuery, limit: number): SearchSQL {
  const conditions: string[] = [];
  const params: SqlParam[] = [];
  const add = (sql: string, ...values: SqlParam[]) => {
    conditions.push(sql);
    params.push(...values);
  };

  if (q.type === 'folder') add('p.is_folder = 1');
  else if (q.type) add('p.is_folder = 0');

  // A search bound to a folder or a time span reads its rows through that index and tests them.
  const narrowed = Boolean(q.scope || q.parentPath || q.date || q.before || q.after);
  for (const token of tokenizeText(q.text ?? ''))
    add(narrowed ? TEXT_MATCH : TEXT_ROWS, contains(token), buildFtsMatch(token), contains(token));
  for (const token of tokenizeText(q.excludeText ?? ''))
    add(`NOT ${TEXT_MATCH}`, contains(token), buildFtsMatch(token), contains(token));

  // A connected folder has no row of its own: its name is the root's.
  if (q.folder)
    add(
      `p.parent_path IN (SELECT path FROM photos WHERE is_folder = 1 AND filename ${LIKE} ` +
        `UNION ALL SELECT root_path FROM roots WHERE display_name ${LIKE})`,
      contains(q.folder),
      contains(q.folder),
    );
  if (q.parentPath) add('p.parent_path = ?', q.parentPath);
  if (q.type && q.type !== 'folder') {
    if (q.type.includes('/')) add('p.mime_type = ?', q.type);
    else add(`p.mime_type ${LIKE}`, `${escapeLike(q.type)}/%`);
  }
  if (q.name) add(`p.filename ${LIKE}`, contains(q.name));

  if (q.date) {
    const range = splitDateRange(q.date);
    const [from, to] = range
      ? [periodRange(range[0])[0], periodRange(range[1])[1]]
      : isPeriod(q.date)
        ? periodRange(q.date)
        : [undefined, undefined];
    // A record that never went through the parser can carry an unreadable date: it matches nothing.
    if (from === undefined) add('0');
    else add('p.taken_at >= ? AND p.taken_at < ?', from, to as string);
  }
  if (q.before) {
    if (isPeriod(q.before)) add('p.taken_at < ?', periodRange(q.before)[0]);
    else add('0');
  }
  if (q.after) {
    if (isPeriod(q.after)) add('p.taken_at >= ?', periodRange(q.after)[1]);
    else add('0');
  }

  if (q.camera) add(`p.camera ${LIKE}`, contains(q.camera));
  if (q.excludeCamera) add(`(p.camera IS NULL OR p.camera ${NOT_LIKE})`, contains(q.excludeCamera));
  if (q.tag) add(FTS_ROWS, `tags: ${buildFtsMatch(q.tag)}`);
  if (q.excludeTag) add(`NOT ${FTS_ROWS}`, `tags: ${buildFtsMatch(q.excludeTag)}`);

  if (q.orientation) {
    const shape = {
      landscape: 'p.width > p.height',
      portrait: 'p.height > p.width',
      square: 'p.width = p.height',
    };
    add(`p.width IS NOT NULL AND p.height IS NOT NULL AND ${shape[q.orientation] ?? '0'}`);
  }
  for (const filter of q.has ?? []) add(HAS_CONDITIONS[filter]);
  for (const filter of q.excludeHas ?? []) add(`NOT ${HAS_CONDITIONS[filter]}`);

  if (q.person) add(PERSON_NAMED, contains(q.person));
  if (q.personId) add(`${FACE_PHOTOS} WHERE f.person_id = ?)`, q.personId);
  if (q.personIds && q.personIds.length > 0) {
    // A repeated id must not ask for more distinct people than the list names.
    const ids = [...new Set(q.personIds)];
    add(
      `(SELECT COUNT(DISTINCT f.person_id) FROM faces f WHERE f.photo_path = p.path AND f.person_id IN (${ids.map(() => '?').join(', ')})) = ?`,
      ...ids,
      ids.length,
    );
  }
  if (q.hasFaces && !q.has?.includes('faces')) add(HAS_CONDITIONS.faces);

  if (q.near) {
    const near = readNear(q.near);
    if (!near) add('0');
    else {
      const dLat = near.radius / METRES_PER_DEGREE;
      const dLng = near.radius / (METRES_PER_DEGREE * Math.cos((near.latitude * Math.PI) / 180));
      const lng = longitudeRanges(near.longitude - dLng, near.longitude + dLng);
      add(
        `p.latitude IS NOT NULL AND p.longitude IS NOT NULL AND p.latitude BETWEEN ? AND ?${lng.sql}`,
        near.latitude - dLat,
        near.latitude + dLat,
        ...lng.params,
      );
    }
  }

  if (q.scope) {
    const scope = scopeCondition(q.scope);
    add(scope.sql, ...scope.params);
  }

  const where = conditions.length > 0 ? ` WHERE ${conditions.join(' AND ')}` : '';
  return {
    // The orderings asked for come first; the fixed order breaks their ties.
    sql: `SELECT ${PHOTO_SELECT} FROM photos p ${PHOTO_AI_JOIN}${where} ORDER BY ${[...sortTerms(q.sort), SEARCH_ORDER].join(', ')} LIMIT ?`,
    params: [...params, limit],
  };
}
