import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet, flushSync } from 'svelte';
import Star from '@lucide/svelte/icons/star';
import Folder from '@lucide/svelte/icons/folder';
import type { ActionButtonMode, PreferencesManager } from '$lib/preferences';
import { closeAiGatePrompt, openAiGatePrompt } from '$lib/ai/gate.svelte';
import WithContexts from '../testing/WithContexts.svelte';
import ActionButton from './ActionButton.svelte';
import CollapsibleSection from './CollapsibleSection.svelte';
import Delayed from './Delayed.svelte';
import EmptyState from './EmptyState.svelte';
import GlobalPrompts from './GlobalPrompts.svelte';
import MiddleTruncate from './MiddleTruncate.svelte';
import { committedName, extensionQuestion, stemRange } from './filename-edit';

vi.mock('$app/navigation', () => ({ goto: vi.fn(), replaceState: vi.fn() }));

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  closeAiGatePrompt();
});

const content = createRawSnippet(() => ({ render: () => '<p>inside</p>' }));

function actionButton(mode: ActionButtonMode, props: Record<string, unknown> = {}) {
  render(WithContexts, {
    props: {
      component: ActionButton,
      innerProps: { icon: Star, label: 'Favourite', ...props },
      onpreferences: (p: PreferencesManager) => p.set('actionButtonMode', mode),
    },
  });
  return screen.getByRole('button');
}

describe('ActionButton', () => {
  it.each([
    { mode: 'icon', size: 'sm', icon: '16', label: false, tooltip: 'Favourite', round: true },
    { mode: 'text', size: 'sm', icon: undefined, label: true, tooltip: null, round: false },
    { mode: 'both', size: 'sm', icon: '14', label: true, tooltip: null, round: false },
    { mode: 'icon', size: 'xs', icon: '14', label: false, tooltip: 'Favourite', round: true },
    { mode: 'both', size: 'xs', icon: '12', label: true, tooltip: null, round: false },
  ] as const)('$mode mode, size $size', ({ mode, size, icon, label, tooltip, round }) => {
    const button = actionButton(mode, { size });
    expect(button.querySelector('svg')?.getAttribute('width')).toBe(icon);
    expect(button.textContent?.includes('Favourite')).toBe(label);
    expect(button.getAttribute('title')).toBe(tooltip);
    expect(button.getAttribute('aria-label')).toBe('Favourite');
    expect(button.classList.contains('btn-circle')).toBe(round);
  });

  it('shows a spinner for its icon while loading, keeps its label, passes other attributes', async () => {
    const onclick = vi.fn();
    const button = actionButton('both', {
      loading: true,
      title: 'Mark as favourite',
      onclick,
      popovertarget: 'menu',
    });
    expect(screen.getByTestId('action-spinner')).toBeTruthy();
    expect(button.querySelector('svg')).toBeNull();
    expect(button.textContent).toContain('Favourite');
    expect(button.getAttribute('aria-label')).toBe('Mark as favourite');
    expect(button.getAttribute('popovertarget')).toBe('menu');
    await fireEvent.click(button);
    expect(onclick).toHaveBeenCalledOnce();
  });
});

describe('CollapsibleSection', () => {
  it('announces its state, shows content only when open, and asks the caller to toggle', async () => {
    const ontoggle = vi.fn();
    const view = render(CollapsibleSection, {
      props: { id: 'details', label: 'Details', open: true, ontoggle, children: content },
    });
    const header = screen.getByRole('button', { name: 'Details' });
    expect(header.getAttribute('aria-expanded')).toBe('true');
    expect(screen.queryByText('inside')).not.toBeNull();
    await fireEvent.click(header);
    expect(ontoggle).toHaveBeenCalledWith('details', false);
    // The state is the caller's: nothing changes until it passes the new value.
    expect(screen.queryByText('inside')).not.toBeNull();
    await view.rerender({ open: false });
    expect(header.getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryByText('inside')).toBeNull();
    expect(header.querySelector('svg')?.classList.contains('-rotate-90')).toBe(true);
  });
});

describe('Delayed', () => {
  it('shows its content only once the delay has passed', () => {
    vi.useFakeTimers();
    render(Delayed, { props: { children: content } });
    vi.advanceTimersByTime(499);
    flushSync();
    expect(screen.queryByText('inside')).toBeNull();
    vi.advanceTimersByTime(1);
    flushSync();
    expect(screen.queryByText('inside')).not.toBeNull();
  });

  it('never shows anything when removed before the delay', () => {
    vi.useFakeTimers();
    const view = render(Delayed, { props: { delay: 300, children: content } });
    vi.advanceTimersByTime(200);
    view.unmount();
    vi.advanceTimersByTime(1000);
    expect(vi.getTimerCount()).toBe(0);
    expect(screen.queryByText('inside')).toBeNull();
  });
});

describe('EmptyState', () => {
  it('shows a spinner while loading, else its icon, then the content', () => {
    const view = render(EmptyState, { props: { icon: Folder, loading: true, children: content } });
    expect(screen.getByTestId('empty-spinner')).toBeTruthy();
    expect(view.container.querySelector('svg')).toBeNull();
    cleanup();
    const idle = render(EmptyState, { props: { icon: Folder, children: content } });
    const icon = idle.container.querySelector('svg');
    expect(icon?.getAttribute('class')).toContain('size-16');
    expect(screen.getByText('inside')).toBeTruthy();
  });
});

describe('MiddleTruncate', () => {
  it.each([
    ['abcdefg', 'abcd', 'efg'],
    ['IMG_0001.JPG', 'IMG_00', '01.JPG'],
    ['a', 'a', ''],
  ])('%s splits into %s | %s', (text, first, second) => {
    const { container } = render(MiddleTruncate, { props: { text } });
    const outer = container.firstElementChild as HTMLElement;
    expect(outer.title).toBe(text);
    const [head, tail] = [...outer.children] as HTMLElement[];
    expect([head!.textContent, tail!.textContent]).toEqual([first, second]);
    expect(head!.className).toContain('truncate');
    expect(tail!.className).toContain('shrink-0');
  });
});

describe('GlobalPrompts', () => {
  it('shows the AI set-up prompt while it is open', () => {
    render(GlobalPrompts);
    expect(screen.queryByRole('dialog')).toBeNull();
    openAiGatePrompt();
    flushSync();
    expect(screen.getByRole('heading').textContent).toBe('On-device AI required');
    closeAiGatePrompt();
    flushSync();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('file name editing rules', () => {
  it.each([
    ['IMG_0001.JPG', [0, 8]],
    ['.profile', [0, 8]],
    ['archive.tar.gz', [0, 11]],
    ['Makefile', [0, 8]],
    ['photo.', [0, 5]],
  ] as const)('selects the stem of %s', (name, range) => {
    expect(stemRange(name)).toEqual(range);
  });

  it.each([
    ['  new.jpg ', 'old.jpg', 'new.jpg'],
    ['old.jpg', 'old.jpg', undefined],
    ['  old.jpg  ', 'old.jpg', undefined],
    ['   ', 'old.jpg', undefined],
    ['', 'old.jpg', undefined],
  ])('commits %j over %s as %s', (text, current, result) => {
    expect(committedName(text, current)).toBe(result);
  });

  it.each([
    ['Blume im Garten.jpg', 'Blumenwiese', 'Remove Extension'],
    ['Blume im Garten.jpg', 'Blumenwiese.png', 'Change Extension'],
    ['archive.tar.gz', 'archive.tar', 'Change Extension'],
    ['Blume.jpg', 'Wiese.jpg', undefined],
    ['Blume.jpg', 'Blume.JPG', undefined],
    ['Makefile', 'Rules.mk', undefined],
    ['.profile', '.bashrc', undefined],
    ['photo.', 'picture', undefined],
  ])('renaming %s to %s asks %s', (current, next, title) => {
    expect(extensionQuestion(current, next)?.title).toBe(title);
  });
});
