import { afterEach, describe, expect, it, vi } from 'vitest';
import { FIRST_FONTS, warmFirstFonts } from './font-warmup';

describe('warmFirstFonts', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('lays out a hidden line in each of these fonts for one frame and leaves nothing behind', () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
      frames.push(callback);
      return frames.length;
    });
    const before = document.body.childElementCount;
    warmFirstFonts();

    const box = document.body.lastElementChild as HTMLElement;
    expect(box.getAttribute('aria-hidden')).toBe('true');
    expect(box.style.visibility).toBe('hidden');
    expect([...box.children].map((line) => line.className)).toEqual([...FIRST_FONTS]);

    // Still there through the frame that lays it out; gone after it.
    frames.shift()?.(0);
    expect(document.body.childElementCount).toBe(before + 1);
    frames.shift()?.(16);
    expect(document.body.childElementCount).toBe(before);
    expect(frames).toHaveLength(0);
  });
});
