// The rename page as the end-to-end tests see it: probes of what it shows, and the ways there.
import { expect } from 'vitest';
import { ipc, type Running } from './harness';

/** Probes of the page, each a function run in it. */
export const probes = {
  cards: `() => [...document.querySelectorAll('[data-testid=camera-card]')].map((c) =>
    [c.querySelector('label span').textContent.trim(), c.dataset.status,
     c.querySelector('[data-testid=camera-status]').textContent.trim()])`,
  names: `() => Object.fromEntries([...document.querySelectorAll('[data-testid=photo-row]')].map(
    (r) => [r.querySelector('[data-testid=old-name]').textContent.trim(),
            r.querySelector('[data-testid=new-name]').textContent.trim()]))`,
  footer: `() => {
    const f = document.querySelector('[data-testid=rename-footer]');
    return f && [f.querySelector('[data-testid=rename-message]')?.textContent.trim() ?? null,
      [...f.querySelectorAll('button')].map((b) => b.textContent.trim() + (b.disabled ? ' (off)' : ''))];
  }`,
  // The current photo: its row's name, and the name the detail panel shows (null when empty).
  current: `() => [
    document.querySelector('[data-testid=photo-row][aria-current=true] [data-testid=old-name]')
      ?.textContent.trim() ?? null,
    document.querySelector('[data-testid=detail-panel] [title]')?.getAttribute('title') ?? null]`,
  empty: "() => document.querySelector('[data-testid=rename-empty]')?.textContent.trim() ?? null",
  renamed: "() => document.querySelectorAll('[data-testid=photo-row] [aria-label=Renamed]').length",
  zone: '() => document.querySelector(\'[data-testid=rename-options] select[aria-label="Time zone"]\').value',
  // Each camera's accent as drawn: the left border colour of its card and of each of its rows.
  accents: `() => {
    const color = (e) => getComputedStyle(e).borderLeftColor;
    const out = { text: getComputedStyle(document.body).color, cards: {}, rows: {} };
    for (const c of document.querySelectorAll('[data-testid=camera-card]'))
      out.cards[c.querySelector('label span').textContent.trim()] = color(c);
    for (const r of document.querySelectorAll('[data-testid=photo-row]')) {
      const name = r.querySelector('[data-testid=camera-name]').textContent.trim();
      out.rows[name] = [...new Set([...(out.rows[name] ?? []), color(r)])];
    }
    return out;
  }`,
};

/** Waits until the probe answers `expected` (compared as `toEqual` does: key order aside). */
export async function expectPage(app: Running, probe: string, expected: unknown, ms = 30_000) {
  await expect
    .poll(() => app.session.execute(`return (${probe})()`), { timeout: ms, interval: 100 })
    .toEqual(expected);
}

/** The first column of the first row of a query's answer. */
export async function count(app: Running, sql: string): Promise<number> {
  const answer = await ipc(app.session, 'db_select', { sql, params: [] });
  if (!answer.ok) throw new Error(answer.error);
  return (answer.value as number[][])[0]?.[0] ?? 0;
}

/** Picks an option of a list as a user would: a click on the list, then on the entry. */
export async function pickOption(app: Running, select: string, value: string) {
  await app.session.click(select);
  await app.session.click(`${select} option[value="${value}"]`);
  await app.session.waitFor(`return document.querySelector('${select}').value === '${value}'`);
}

/**
 * Connects the folder the scripted picker answers with by Add Folder, and waits until the sync
 * has read the cameras of all `photos`.
 */
export async function connectFolder(app: Running, folder: string, photos: number) {
  const s = app.session;
  await s.waitFor("return location.pathname === '/home'");
  await s.navigate('korvo://localhost/browse');
  await s.waitFor("return document.body.innerText.includes('No folders added yet.')");
  await s.click('[data-testid="panel-left"] .btn-primary');
  await s.waitFor(
    `return new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
  );
  await expect
    .poll(() => count(app, 'SELECT COUNT(*) FROM photos WHERE camera IS NOT NULL'), {
      timeout: 60_000,
      interval: 250,
    })
    .toBe(photos);
}

/** From the folder's grid, once it shows its `files`, to the rename page by the layout buttons. */
export async function openRename(app: Running, folder: string, files: number) {
  const s = app.session;
  await s.navigate(`korvo://localhost/browse?folder=${encodeURIComponent(folder)}`);
  await s.waitFor(`return document.querySelectorAll('[data-path]').length === ${files}`);
  await s.click('button[aria-label="Rename view"]');
  await s.waitFor(
    `return location.pathname === '/browse/rename' && ${JSON.stringify(folder)} === new URL(location.href).searchParams.get('folder')`,
  );
  await s.waitFor("return !!document.querySelector('[data-testid=rename-page]')");
}
