/**
 * What the navigation effects need of the root manager: the connected roots, whether they have
 * been read, the active root and how to make one active.
 */
export interface RootLike {
  rootPath: string;
}

export interface RootsLike<R extends RootLike = RootLike> {
  readonly roots: readonly R[];
  readonly loaded: boolean;
  readonly activeRootPath: string | null | undefined;
  select(root: R): Promise<unknown>;
}
