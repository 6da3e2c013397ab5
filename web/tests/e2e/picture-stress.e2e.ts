/**
 * A freshly opened folder of real phone photos, with a 200-megapixel one first, switched from
 * Grid to Carousel at once, again and again: the carousel asks for the full-size picture of the
 * largest photo and the small thumbnails of every file together, while the grid's thumbnails
 * are still being made. The window must keep drawing.
 */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { copyFileSync, existsSync, mkdirSync, readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import {
  launch,
  makeProfile,
  removeProfile,
  startAgain,
  type Profile,
  type Running,
} from './harness';
import { keepScreenshot, largePhonePhoto, seedPreferences, TEST_IMAGES } from './equipment';

const IMAGES = process.env.KORVO_TEST_IMAGES || join(TEST_IMAGES, 'heif');
const ROUNDS = Number(process.env.KORVO_STRESS_ROUNDS || 6);
/** The same, each round, when set: the switch that follows the carousel ("list" or "grid"). */
const AFTER = process.env.KORVO_STRESS_AFTER;
/** Every file of the test pictures' folders, side by side in one new folder; their count. */
function flatCopy(from: string, to: string): number {
  mkdirSync(to, { recursive: true });
  const files = readdirSync(from, { recursive: true, withFileTypes: true }).filter((e) =>
    e.isFile(),
  );
  for (const file of files) {
    const relative = join(file.parentPath, file.name).slice(from.length + 1);
    copyFileSync(join(file.parentPath, file.name), join(to, relative.replaceAll('/', '_')));
  }
  return files.length;
}
const layoutShown = (id: string) => `return !!document.querySelector('[data-layout="${id}"]')`;

describe.skipIf(!existsSync(IMAGES))(
  'switching a fresh folder of phone photos to the carousel',
  () => {
    let profile: Profile;
    let app: Running | undefined;
    let large: string;

    // Made once and kept: the first run spends about a minute on it.
    beforeAll(() => {
      large = largePhonePhoto();
    }, 600_000);

    afterAll(async () => {
      await app?.stop();
      if (profile) await removeProfile(profile);
    });

    it(
      'keeps the window drawing through every switch',
      async () => {
        profile = await makeProfile();
        seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
        app = await launch(profile);
        const s = app.session;
        await s.waitFor("return location.pathname === '/home'");
        for (let round = 0; round < ROUNDS; round++) {
          // A folder nothing has been made for yet.
          const folder = join(profile.home, `Phone ${round}`);
          // Named to sort first, so the carousel opens on it.
          const count = flatCopy(IMAGES, folder) + 1;
          copyFileSync(large, join(folder, `0_${basename(large)}`));
          console.log(`[stress] round ${round}: ${count} files`);
          // Opened as a later start's folder opens in the running window.
          expect(await startAgain(profile, [folder])).toBe(0);
          await s.waitFor(
            `return new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
          );
          await s.waitFor(
            `return document.querySelectorAll('[data-path]').length >= ${Math.min(count, 20)}`,
          );
          await new Promise((r) => setTimeout(r, 200 + 400 * (round % 4)));
          await s.click('button[aria-label="Carousel view"]');
          await s.waitFor(layoutShown('carousel'));
          // Still answering and drawing: a blank window gives a screenshot of one colour.
          await new Promise((r) => setTimeout(r, 3000));
          expect(await s.execute<string>('return document.readyState')).toBe('complete');
          expect((await s.screenshot()).length).toBeGreaterThan(20_000);
          expect((await app.programPids()).length).toBeGreaterThan(0);
          // Every other round through the list on the way back.
          const back = AFTER ?? (round % 2 === 1 ? 'list' : 'grid');
          if (back === 'list') {
            await s.click('button[aria-label="List view"]');
            await s.waitFor(layoutShown('list'));
            expect((await s.screenshot()).length).toBeGreaterThan(20_000);
          }
          await s.click('button[aria-label="Grid view"]');
          await s.waitFor(layoutShown('grid'));
        }
        await s.click('button[aria-label="Carousel view"]');
        await s.waitFor(layoutShown('carousel'));
        await keepScreenshot(s, 'picture-stress', 'light', 'carousel');
      },
      60_000 + ROUNDS * 20_000,
    );
  },
);
