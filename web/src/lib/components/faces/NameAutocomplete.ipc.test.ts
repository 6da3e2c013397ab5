// The name field over the real people table (korvo-ipc).
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { addPeople } from '$lib/faces/fixture';
import { holdReplies, sqlCall } from '$lib/components/testing/ai-tasks';
import NameAutocomplete from './NameAutocomplete.svelte';

let folder: GrantedFolder | undefined;

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
  // Named groups (listed alphabetically, case aside), one automatic group (never suggested).
  await addPeople(
    ['an', 'Anna', 'Dan', 'Hannah', 'Joanna', 'Ann-Marie', 'Susanne', 'Zoe'].map((name, i) => ({
      id: `p${i}`,
      name,
      named: true,
    })),
  );
  await addPeople([{ id: 'auto', name: 'Annabel', named: false }]);
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function field(props: Record<string, unknown> = {}) {
  const oncommit = vi.fn();
  const oncancel = vi.fn();
  const view = render(NameAutocomplete, { props: { oncommit, oncancel, ...props } });
  const input = screen.getByRole('combobox') as HTMLInputElement;
  await vi.waitFor(() => expect(document.activeElement).toBe(input));
  return { input, oncommit, oncancel, view };
}

async function type(input: HTMLInputElement, text: string) {
  await fireEvent.input(input, { target: { value: text } });
  flushSync();
}

const shown = () =>
  [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent?.trim());
/** The field's delayed commit runs on the test's clock from here on. */
const takeClock = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
const pass = (ms: number) => vi.advanceTimersByTime(ms);

describe.skipIf(!korvoIpcAvailable())('NameAutocomplete', () => {
  it('loads the names once, then takes the focus with its whole text selected', async () => {
    const reads = holdReplies(sqlCall('SELECT DISTINCT name FROM people'));
    render(NameAutocomplete, { props: { value: 'Person 3' } });
    const input = screen.getByRole('combobox') as HTMLInputElement;
    await vi.waitFor(() => expect(reads.count).toBe(1));
    expect(document.activeElement).not.toBe(input);
    reads.stop();
    reads.release();
    await vi.waitFor(() => expect(document.activeElement).toBe(input));
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 8]);
    await type(input, 'Ann');
    await type(input, 'Anna');
    expect(reads.count).toBe(0);
  });

  it.each([
    // The third known name equals the query and is left out.
    ['an', ['Ann-Marie', 'Anna', 'Dan', 'Hannah', 'Joanna']],
    ['  ANNA ', ['Hannah', 'Joanna']],
    ['zo', ['Zoe']],
    ['zoe', []],
    ['   ', []],
  ])('typing %j suggests %j, in the loaded order, at most five', async (text, expected) => {
    const { input } = await field();
    await type(input, text);
    expect(shown()).toEqual(expected);
    expect(input.getAttribute('aria-expanded')).toBe(String(expected.length > 0));
  });

  it('suggests nothing until the user types', async () => {
    await field({ value: 'an' });
    expect(shown()).toEqual([]);
  });

  it('the arrows wrap, the list announces the highlight, Enter takes it and commits once', async () => {
    const { input, oncommit } = await field();
    await fireEvent.keyDown(input, { key: 'ArrowDown' });
    await type(input, 'zo');
    await type(input, 'ann');
    expect(shown()).toEqual(['Ann-Marie', 'Anna', 'Hannah', 'Joanna', 'Susanne']);
    expect(input.getAttribute('aria-controls')).toBe('name-suggestions');
    expect(document.getElementById('name-suggestions')?.getAttribute('role')).toBe('listbox');
    const active = () => input.getAttribute('aria-activedescendant');
    expect(active()).toBeNull();

    await fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(active()).toBe('name-suggestion-4');
    await fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(active()).toBe('name-suggestion-0');
    await fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(active()).toBe('name-suggestion-4');
    await fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(active()).toBe('name-suggestion-3');
    expect(document.getElementById('name-suggestion-3')?.getAttribute('aria-selected')).toBe(
      'true',
    );
    // Typing clears the highlight.
    await type(input, 'anna');
    expect(active()).toBeNull();
    await fireEvent.keyDown(input, { key: 'ArrowDown' });
    await fireEvent.keyDown(input, { key: 'ArrowDown' });

    expect(await fireEvent.keyDown(input, { key: 'Enter' })).toBe(false);
    expect(oncommit.mock.calls).toEqual([['Joanna']]);
    expect(input.value).toBe('Joanna');
    expect(shown()).toEqual([]);
    takeClock();
    await fireEvent.keyDown(input, { key: 'Enter' });
    await fireEvent.blur(input);
    pass(200);
    expect(oncommit).toHaveBeenCalledOnce();
  });

  it('Tab commits the text as typed and keeps its default; Enter on an empty field commits ""', async () => {
    const first = await field();
    await type(first.input, ' Zoe ');
    expect(await fireEvent.keyDown(first.input, { key: 'Tab' })).toBe(true);
    expect(first.oncommit.mock.calls).toEqual([[' Zoe ']]);
    first.view.unmount();

    const second = await field();
    await fireEvent.keyDown(second.input, { key: 'Enter' });
    expect(second.oncommit.mock.calls).toEqual([['']]);
  });

  it('leaving commits the text of that moment 150 ms later; an empty text commits nothing', async () => {
    const { input, oncommit, view } = await field();
    takeClock();
    await type(input, 'Dan');
    await fireEvent.blur(input);
    await type(input, 'Danny');
    pass(60);
    expect(oncommit).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(oncommit.mock.calls).toEqual([['Dan']]));
    view.unmount();

    vi.useRealTimers();
    const other = await field();
    takeClock();
    await type(other.input, '  ');
    await fireEvent.blur(other.input);
    pass(200);
    expect(other.oncommit).not.toHaveBeenCalled();
  });

  it('Escape cancels, and neither a later blur nor Enter commits', async () => {
    const { input, oncommit, oncancel } = await field();
    takeClock();
    await type(input, 'Anna');
    expect(await fireEvent.keyDown(input, { key: 'Escape' })).toBe(false);
    expect(oncancel).toHaveBeenCalledOnce();
    await fireEvent.blur(input);
    await fireEvent.keyDown(input, { key: 'Enter' });
    pass(200);
    expect(oncommit).not.toHaveBeenCalled();
  });

  it('pressing the mouse on a suggestion commits it before the blur, which then does nothing', async () => {
    const { input, oncommit } = await field();
    takeClock();
    await type(input, 'ann');
    const option = screen.getByRole('option', { name: 'Hannah' });
    await fireEvent.mouseEnter(option);
    expect(input.getAttribute('aria-activedescendant')).toBe('name-suggestion-2');
    await fireEvent.mouseDown(option);
    await fireEvent.blur(input);
    pass(200);
    expect(oncommit.mock.calls).toEqual([['Hannah']]);
  });

  it('a field that goes before its blur commit commits nothing', async () => {
    const { input, oncommit, view } = await field();
    takeClock();
    await type(input, 'Anna');
    await fireEvent.blur(input);
    view.unmount();
    pass(200);
    expect(oncommit).not.toHaveBeenCalled();
  });
});
