import { Result, type App } from '@korvo/core';
import { queryPersonName } from '$lib/faces/db';
import {
  HAS_FILTERS,
  isEmptyQuery,
  ORIENTATIONS,
  SORT_FIELDS,
  type HasFilter,
  type SearchQuery,
  type SortDirection,
  type SortField,
  type SortSpec,
} from './types';
import { HAS_KEYWORD, PERSON_IDS_KEYWORD, SINGLE_VALUE_KEYWORDS, SORT_KEYWORD } from './keywords';

export const INVALID_QUERY = 'search/invalid_query';

/**
 * Splits at blanks (U+0020 only) outside double quotes; quotes stay in the tokens and an
 * unclosed quote runs to the end.
 */
export function splitTokens(input: string): string[] {
  const tokens: string[] = [];
  let current = '';
  let quoted = false;
  for (const ch of input) {
    if (ch === '"') {
      quoted = !quoted;
      current += ch;
    } else if (ch === ' ' && !quoted) {
      if (current) tokens.push(current);
      current = '';
    } else {
      current += ch;
    }
  }
  if (current) tokens.push(current);
  return tokens;
}

type Term = { field: string; value: string };

/**
 * A term is field:value; quoted tokens and tokens starting with ":" are words. A value wrapped in
 * quotes loses them, and a doubled quote inside stands for one, so any value can be written.
 */
function classify(token: string): Term | string | undefined {
  const colon = token.indexOf(':');
  if (token.startsWith('"') || colon <= 0) return token;
  const rest = token.slice(colon + 1);
  const value =
    rest.length > 1 && rest.startsWith('"') && rest.endsWith('"')
      ? rest.slice(1, -1).replaceAll('""', '"')
      : rest;
  if (value === '') return undefined;
  return { field: token.slice(0, colon).toLowerCase(), value };
}

function negations(tokens: string[]): { token: string; negated: boolean }[] {
  const out: { token: string; negated: boolean }[] = [];
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i] as string;
    const next = tokens[i + 1];
    if (token.toLowerCase() === 'not' && next !== undefined) {
      out.push({ token: next, negated: true });
      i++;
    } else if (token.length > 1 && token.startsWith('-')) {
      out.push({ token: token.slice(1), negated: true });
    } else {
      out.push({ token, negated: false });
    }
  }
  return out;
}

const PERIOD = /^\d{4}(?:-\d{2}(?:-\d{2})?)?$/;

/** A year, a month or a day: YYYY, YYYY-MM or YYYY-MM-DD (digits not checked against the calendar). */
export function isPeriod(text: string): boolean {
  return PERIOD.test(text);
}

/** Two periods joined by "..", or undefined when the text is not such a range. */
export function splitDateRange(text: string): [string, string] | undefined {
  const parts = text.split('..');
  if (parts.length !== 2) return undefined;
  const [from, to] = parts as [string, string];
  return isPeriod(from) && isPeriod(to) ? [from, to] : undefined;
}

const DECIMAL = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/;

/** A decimal number with blanks around it ignored; empty reads as 0; anything else, or a non-finite value, is NaN. */
export function readDecimal(text: string): number {
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  if (!DECIMAL.test(trimmed)) return NaN;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : NaN;
}

export interface NearPoint {
  latitude: number;
  longitude: number;
  /** Metres. */
  radius: number;
}

type NearReading = NearPoint | 'format' | 'values' | 'range';

function readNearParts(near: string): NearReading {
  const parts = near.split(',');
  if (parts.length !== 3) return 'format';
  const [latitude, longitude, radius] = parts.map(readDecimal) as [number, number, number];
  if (Number.isNaN(latitude) || Number.isNaN(longitude) || Number.isNaN(radius) || !(radius > 0))
    return 'values';
  if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180) return 'range';
  return { latitude, longitude, radius };
}

/** The point and radius of a valid `near` value, or undefined. */
export function readNear(near: string): NearPoint | undefined {
  const reading = readNearParts(near);
  return typeof reading === 'object' ? reading : undefined;
}

function invalid(message: string): Result<SearchQuery, App.Error> {
  return Result.error({ type: INVALID_QUERY, message });
}

function parseSort(values: string[]): Result<SortSpec[], App.Error> {
  const specs: SortSpec[] = [];
  for (const value of values) {
    const [field = '', direction] = value.split(':');
    if (!SORT_FIELDS.includes(field as SortField))
      return Result.error({ type: INVALID_QUERY, message: `Invalid sort field '${field}'` });
    if (direction && direction !== 'asc' && direction !== 'desc')
      return Result.error({
        type: INVALID_QUERY,
        message: `Invalid sort direction '${direction}'`,
      });
    const given = direction as SortDirection | undefined;
    specs.push({
      field: field as SortField,
      direction: given || (field === 'name' ? 'asc' : 'desc'),
    });
  }
  return Result.ok(specs);
}

function validate(q: SearchQuery): string | undefined {
  if (q.date !== undefined) {
    if (q.date.includes('..')) {
      if (!splitDateRange(q.date)) return `Invalid date range '${q.date}'`;
    } else if (!isPeriod(q.date)) {
      return `Invalid date '${q.date}'`;
    }
  }
  if (q.before !== undefined && !isPeriod(q.before)) return `Invalid before date '${q.before}'`;
  if (q.after !== undefined && !isPeriod(q.after)) return `Invalid after date '${q.after}'`;
  if (q.orientation !== undefined && !ORIENTATIONS.includes(q.orientation))
    return `Invalid orientation '${q.orientation}'`;
  if (q.near !== undefined) {
    const reading = readNearParts(q.near);
    if (reading === 'format') return `Invalid near format '${q.near}'`;
    if (reading === 'values') return `Invalid near values '${q.near}'`;
    if (reading === 'range') return `Near coordinates out of range '${q.near}'`;
  }
  return undefined;
}

function validHas(values: string[] | undefined): HasFilter[] | undefined {
  const valid = (values ?? []).filter((v): v is HasFilter => HAS_FILTERS.includes(v as HasFilter));
  return valid.length > 0 ? valid : undefined;
}

/** Parses a search text; never throws. */
export function parse(input: string): Result<SearchQuery, App.Error> {
  const words: string[] = [];
  const excludedWords: string[] = [];
  const terms = new Map<string, string[]>();
  const excludedTerms = new Map<string, string[]>();

  for (const { token, negated } of negations(splitTokens(input.trim()))) {
    const item = classify(token);
    if (item === undefined) continue;
    if (typeof item === 'string') {
      (negated ? excludedWords : words).push(item);
      continue;
    }
    const table = negated ? excludedTerms : terms;
    const values = table.get(item.field);
    if (values) values.push(item.value);
    else table.set(item.field, [item.value]);
  }

  const single = (table: Map<string, string[]>, keyword: string) => {
    const values = table.get(keyword);
    return values?.length === 1 ? values[0] : undefined;
  };

  const q: Record<string, unknown> = {};
  if (words.length > 0) q.text = words.join(' ');
  if (excludedWords.length > 0) q.excludeText = excludedWords.join(' ');
  for (const { keyword, field } of SINGLE_VALUE_KEYWORDS) {
    const value = single(terms, keyword);
    if (value !== undefined) q[field] = value;
  }
  for (const { keyword, exclude } of SINGLE_VALUE_KEYWORDS) {
    if (!exclude) continue;
    const value = single(excludedTerms, keyword);
    if (value !== undefined) q[exclude] = value;
  }
  const has = validHas(terms.get(HAS_KEYWORD));
  if (has) {
    q.has = has;
    if (has.includes('faces')) q.hasFaces = true;
  }
  const excludeHas = validHas(excludedTerms.get(HAS_KEYWORD));
  if (excludeHas) q.excludeHas = excludeHas;
  const personIds = single(terms, PERSON_IDS_KEYWORD)
    ?.split(',')
    .filter((id) => id !== '');
  // Only commas leave no id: no filter, as for an empty value.
  if (personIds && personIds.length > 0) q.personIds = personIds;

  const sortValues = terms.get(SORT_KEYWORD);
  if (sortValues) {
    const sort = parseSort(sortValues);
    if (!sort.ok) return sort;
    q.sort = sort.value;
  }

  const query = q as SearchQuery;
  const message = validate(query);
  return message === undefined ? Result.ok(query) : invalid(message);
}

/**
 * What the search bar says instead of running a text that is not blank but searches nothing:
 * the first term left without a value, else that nothing in it is a search. Undefined when the
 * record filters something or the text is blank (the empty search).
 */
export function nothingToSearch(input: string, q: SearchQuery): string | undefined {
  const text = input.trim();
  if (text === '' || !isEmptyQuery(q)) return undefined;
  for (const { token } of negations(splitTokens(text))) {
    if (classify(token) === undefined)
      return `Type a value after '${token.slice(0, token.indexOf(':') + 1)}'`;
  }
  return `Nothing to search for in '${text}'`;
}

function quoteCount(text: string): number {
  let n = 0;
  for (const ch of text) if (ch === '"') n++;
  return n;
}

/**
 * The value as `parse` reads it back. A value with a quote or a blank, or with white space at an
 * end (which trimming the search text could remove), is wrapped in quotes with its own quotes
 * doubled: the token then holds an even number of quotes and every blank sits inside them.
 */
function quoteValue(value: string): string {
  const wrap = /["\s]/.test(value);
  return wrap ? `"${value.replaceAll('"', '""')}"` : value;
}

function mustComeLast(token: string, positiveWord: boolean): boolean {
  // An open quote would swallow what follows; a plain "not" would negate it.
  return quoteCount(token) % 2 === 1 || (positiveWord && token.toLowerCase() === 'not');
}

/** Prints the record as canonical search text, which `parse` reads back as the same record. */
export function format(q: SearchQuery): string {
  const tokens: { text: string; last: boolean }[] = [];
  const term = (field: string, value: string | undefined) => {
    if (value === undefined || value === '') return;
    tokens.push({ text: `${field}:${quoteValue(value)}`, last: false });
  };

  term('similar', q.similar);
  term('duplicates', q.duplicates);
  term('person', q.person);
  term('personId', q.personId);
  term('near', q.near);
  if (q.personIds && q.personIds.length > 0) term('personIds', q.personIds.join(','));
  if (q.has && q.has.length > 0) for (const value of q.has) term('has', value);
  else if (q.hasFaces) term('has', 'faces');
  for (const value of q.excludeHas ?? []) term('-has', value);
  term('scope', q.scope);
  term('in', q.folder);
  term('parentPath', q.parentPath);
  term('type', q.type);
  term('name', q.name);
  term('camera', q.camera);
  term('-camera', q.excludeCamera);
  term('tag', q.tag);
  term('-tag', q.excludeTag);
  term('date', q.date);
  term('before', q.before);
  term('after', q.after);
  term('orientation', q.orientation);
  for (const order of q.sort ?? []) term('sort', `${order.field}:${order.direction}`);
  for (const word of splitTokens(q.text ?? ''))
    tokens.push({ text: word, last: mustComeLast(word, true) });
  for (const word of splitTokens(q.excludeText ?? '')) {
    const text = `-${word}`;
    tokens.push({ text, last: mustComeLast(text, false) });
  }

  return [...tokens.filter((t) => !t.last), ...tokens.filter((t) => t.last)]
    .map((t) => t.text)
    .join(' ');
}

/** Reads a person's name by id; resolves to undefined when there is no such person. */
export type PersonNameLookup = (personId: string) => Promise<string | undefined | null>;

/** The label of a search for the breadcrumbs; a person's name is read from the library. */
export async function formatSearchLabel(
  q: SearchQuery,
  personName: PersonNameLookup = queryPersonName,
): Promise<string> {
  if (q.personId) {
    const name = await personName(q.personId);
    return name ? `Photos of ${name}` : 'Photos of person';
  }
  if (q.person) return `Photos matching "${q.person}"`;
  if (q.similar) return 'Similar photos';
  if (q.duplicates) return 'Duplicate photos';
  if (q.near) {
    const parts = q.near.split(',');
    const radius = parts.length === 3 ? readDecimal(parts[2] as string) : NaN;
    return radius <= 200 ? 'Photos from same place' : 'Nearby photos';
  }
  if (q.personIds && q.personIds.length > 0) return 'Photos of same people';
  const text = format(q);
  return text === '' ? 'Search' : `Search: "${text}"`;
}
