// The Share and Lens buttons over stand-ins for their actions (the actions themselves run
// against the native side and a fake store in their own tests and end to end).
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import type { Component } from 'svelte';
import type { App, Result } from '@korvo/core';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import type { Item } from '$lib/db/photo-columns';
import { toast } from '$lib/toast';
import LensButton from './LensButton.svelte';
import ShareButton from './ShareButton.svelte';

const actions = vi.hoisted(() => ({ shareLink: vi.fn(), openInLens: vi.fn() }));
vi.mock('$lib/items/actions/share', () => ({ shareLink: actions.shareLink }));
vi.mock('$lib/items/actions/lens', () => ({ openInLens: actions.openInLens }));

afterEach(() => {
  cleanup();
  toast.clear();
  vi.clearAllMocks();
});

const photo: Item = { path: '/p/a.heic', filename: 'a.heic', isFolder: false };
const refused: App.Error = {
  type: 'r2/upload_failed',
  message: 'R2 upload failed: HTTP 403',
  cause: '<Error>denied</Error>',
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
function show(button: Component<any>, props: Record<string, unknown>) {
  render(WithContexts, { props: { component: button, innerProps: props } });
  return screen.getByRole('button');
}

const toasts = () => toast.toasts.map((t) => [t.level, t.message]);

const buttons = [
  {
    name: 'ShareButton',
    component: ShareButton,
    action: actions.shareLink,
    label: 'Share link',
    value: { url: 'https://files.test/u/a.heic', expires: true },
    success: [['success', 'Link copied (expires in 30 days)']],
  },
  {
    name: 'LensButton',
    component: LensButton,
    action: actions.openInLens,
    label: 'Google Lens',
    value: undefined,
    success: [],
  },
];

describe.each(buttons)('$name', ({ component, action, label, value, success }) => {
  it('is busy and disabled while its action runs, then reports the result', async () => {
    const run = deferred<Result<unknown, App.Error>>();
    action.mockReturnValueOnce(run.promise);
    const button = show(component, { item: photo });
    expect(button.getAttribute('aria-label')).toBe(label);
    expect(button.hasAttribute('disabled')).toBe(false);

    await fireEvent.click(button);
    expect(action).toHaveBeenCalledWith(photo);
    expect(button.hasAttribute('disabled')).toBe(true);
    expect(screen.getByTestId('action-spinner')).toBeTruthy();

    run.resolve({ ok: true, value });
    await vi.waitFor(() => expect(button.hasAttribute('disabled')).toBe(false));
    expect(screen.queryByTestId('action-spinner')).toBeNull();
    expect(toasts()).toEqual(success);
  });

  it('shows an upload error as one error toast, and a rejection as none', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    action.mockResolvedValueOnce({ ok: false, error: refused });
    const button = show(component, { item: photo });
    await fireEvent.click(button);
    await vi.waitFor(() => expect(toasts()).toHaveLength(1));
    expect(toasts()).toEqual([['error', 'R2 upload failed: HTTP 403: <Error>denied</Error>']]);
    await vi.waitFor(() => expect(button.hasAttribute('disabled')).toBe(false));

    toast.clear();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    action.mockRejectedValueOnce('Failed to open image: not an image');
    await fireEvent.click(button);
    await vi.waitFor(() => expect(button.hasAttribute('disabled')).toBe(false));
    expect(screen.queryByTestId('action-spinner')).toBeNull();
    expect(toasts()).toEqual([]);
  });

  it('stays disabled when told so and runs nothing', async () => {
    const button = show(component, { item: { ...photo, isFolder: true }, disabled: true });
    expect(button.hasAttribute('disabled')).toBe(true);
    await fireEvent.click(button);
    expect(action).not.toHaveBeenCalled();
  });
});
