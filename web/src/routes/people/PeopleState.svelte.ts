/**
 * The People page's state: the groups, the ignored groups and faces, the tick selection for
 * bulk naming, the open group with its faces, display and clustering settings, and every
 * operation of the page, each reporting its own failure as a toast.
 */
import { getContext, setContext, untrack } from 'svelte';
import { SvelteSet } from 'svelte/reactivity';
import { assert, messageOf } from '@korvo/core';
import {
  FACE_CLUSTER_EPSILON,
  FACE_CLUSTER_MIN_POINTS,
  FACE_DETECTION_THRESHOLD,
  FACE_MIN_SIZE,
} from '$lib/app/config';
import {
  clusterFaces,
  deduplicateFaces,
  deleteOrphanPeople,
  ignoreFaces,
  ignorePerson,
  mergePeople,
  moveFacesToPerson,
  queryFacesForPerson,
  queryIgnoredFaces,
  queryIgnoredPeople,
  queryPeople,
  recalcRepresentativeFace,
  renamePerson,
  restorePerson,
  ungroupPerson,
  ungroupUnnamedPeople,
  unignoreFaces,
  type CropMode,
  type IgnoredFaceInfo,
  type PersonFaceInfo,
  type PersonInfo,
} from '$lib/faces';
import { toast } from '$lib/toast';

/** What the page reads of the photo-analysis task. */
export interface VisionTaskView {
  running: boolean;
  /** Cumulative processed count; every change reloads the groups. */
  processed: number;
}

/** Automatic groups first, then user-named; each by face count, highest first; stable. */
export function sortPeople(people: readonly PersonInfo[]): PersonInfo[] {
  return people.toSorted((a, b) => a.named - b.named || b.faceCount - a.faceCount);
}

/** The front end's case folding of a whole name. */
function sameName(a: string, b: string): boolean {
  return a.toLocaleLowerCase() === b.toLocaleLowerCase();
}

export class PeopleState {
  people = $state.raw<PersonInfo[]>([]);
  ignoredPeople = $state.raw<PersonInfo[]>([]);
  ignoredFaces = $state.raw<IgnoredFaceInfo[]>([]);
  loading = $state(true);
  /** Ticked groups, in the order they were ticked. */
  readonly selectedIds = new SvelteSet<string>();
  ignoredOpen = $state(false);
  bulkName = $state('');
  bulkNameKey = $state(0);
  selectedPersonId = $state<string | undefined>();
  groupFaces = $state.raw<PersonFaceInfo[]>([]);
  groupFacesLoading = $state(false);
  avatarSize = $state(80);
  cropMode = $state<CropMode>('face');
  clusterEpsilon = $state(FACE_CLUSTER_EPSILON);
  clusterMinPoints = $state(FACE_CLUSTER_MIN_POINTS);
  clusterMinFaceSize = $state(FACE_MIN_SIZE);
  /** Shown and reset with the others; analyses use the fixed threshold. */
  detectionThreshold = $state(FACE_DETECTION_THRESHOLD);

  readonly #vision: () => VisionTaskView | undefined;
  readonly #sortedPeople: PersonInfo[];
  // Only the latest run of each may apply its answer.
  #loadRun = 0;
  #facesRun = 0;

  constructor(vision: () => VisionTaskView | undefined) {
    this.#vision = vision;
    this.#sortedPeople = $derived(sortPeople(this.people));
    $effect(() => {
      void this.#vision()?.processed;
      untrack(() => void this.loadPeople());
    });
    $effect(() => {
      const id = this.selectedPersonId;
      untrack(() => void this.#loadGroupFaces(id));
    });
  }

  get pipelineProcessing(): boolean {
    return this.#vision()?.running ?? false;
  }

  get sortedPeople(): PersonInfo[] {
    return this.#sortedPeople;
  }

  get unnamedCount(): number {
    return this.people.filter((p) => p.named === 0).length;
  }

  get hasContent(): boolean {
    return this.people.length + this.ignoredPeople.length + this.ignoredFaces.length > 0;
  }

  async loadPeople(): Promise<void> {
    const run = ++this.#loadRun;
    try {
      const people = await queryPeople();
      const ignoredPeople = await queryIgnoredPeople();
      const ignoredFaces = await queryIgnoredFaces();
      if (run !== this.#loadRun) return;
      this.people = people;
      this.ignoredPeople = ignoredPeople;
      this.ignoredFaces = ignoredFaces;
    } catch (e) {
      console.error('[people] Failed to load people:', e);
      if (run === this.#loadRun) toast.error('Failed to load people');
    } finally {
      if (run === this.#loadRun) this.loading = false;
    }
  }

  async #loadGroupFaces(id: string | undefined): Promise<void> {
    const run = ++this.#facesRun;
    if (id === undefined) {
      this.groupFaces = [];
      this.groupFacesLoading = false;
      return;
    }
    this.groupFacesLoading = true;
    try {
      const faces = await queryFacesForPerson(id);
      if (run !== this.#facesRun) return;
      this.groupFaces = faces;
    } catch (e) {
      console.error('[people] Failed to load group faces:', e);
      if (run === this.#facesRun) toast.error('Failed to load group faces');
    } finally {
      if (run === this.#facesRun) this.groupFacesLoading = false;
    }
  }

  async recalcAllRepresentatives(): Promise<void> {
    try {
      for (const p of [...this.people, ...this.ignoredPeople]) await recalcRepresentativeFace(p.id);
      await this.loadPeople();
    } catch (e) {
      toast.error(`Failed to update representatives: ${messageOf(e)}`);
    }
  }

  async recluster(): Promise<void> {
    try {
      const duplicates = await deduplicateFaces();
      if (duplicates > 0) console.log(`[people] Removed ${duplicates} duplicate faces`);
      const ungrouped = await ungroupUnnamedPeople();
      if (ungrouped > 0)
        console.log(`[people] Ungrouped ${ungrouped} unnamed people for re-clustering`);
      await clusterFaces({
        epsilon: this.clusterEpsilon,
        minPoints: this.clusterMinPoints,
        minFaceSize: this.clusterMinFaceSize,
      });
      await this.loadPeople();
    } catch (e) {
      toast.error(`Clustering failed: ${messageOf(e)}`);
    }
  }

  async handleRename(id: string, name: string): Promise<void> {
    try {
      const target = this.people.find(
        (p) => p.id !== id && p.named === 1 && sameName(p.name, name),
      );
      if (target) {
        await mergePeople(target.id, [id]);
        this.selectedIds.delete(id);
        await this.loadPeople();
        return;
      }
      await renamePerson(id, name);
      const update = (list: PersonInfo[]) =>
        list.map((p) => (p.id === id ? { ...p, name, named: 1 } : p));
      this.people = update(this.people);
      this.ignoredPeople = update(this.ignoredPeople);
    } catch (e) {
      console.error('[people] Failed to rename:', e);
      toast.error('Failed to rename');
    }
  }

  handleSelect(id: string, selected: boolean): void {
    if (selected) this.selectedIds.add(id);
    else this.selectedIds.delete(id);
  }

  clearSelection(): void {
    this.selectedIds.clear();
  }

  async handleBulkRename(name: string): Promise<void> {
    try {
      const trimmed = name.trim();
      if (trimmed === '' || this.selectedIds.size === 0) return;
      const selected = [...this.selectedIds];
      const outside = this.people.find(
        (p) => !this.selectedIds.has(p.id) && p.named === 1 && sameName(p.name, trimmed),
      );
      let target: string;
      let sources: string[];
      if (outside) {
        target = outside.id;
        sources = selected;
      } else {
        const named = selected.find((id) => {
          const p = this.people.find((q) => q.id === id);
          return p?.named === 1 && sameName(p.name, trimmed);
        });
        target = named ?? (selected[0] as string);
        sources = selected.filter((id) => id !== target);
        await renamePerson(target, trimmed);
      }
      if (sources.length > 0) await mergePeople(target, sources);
      this.selectedIds.clear();
      await this.loadPeople();
    } catch (e) {
      toast.error(`Rename failed: ${messageOf(e)}`);
    } finally {
      this.bulkName = '';
      this.bulkNameKey += 1;
    }
  }

  #forget(id: string): void {
    this.selectedIds.delete(id);
    if (this.selectedPersonId === id) this.selectedPersonId = undefined;
  }

  async handleIgnore(id: string): Promise<void> {
    try {
      await ignorePerson(id);
      this.#forget(id);
      await this.loadPeople();
    } catch (e) {
      toast.error(`Ignore failed: ${messageOf(e)}`);
    }
  }

  async handleUngroup(id: string): Promise<void> {
    try {
      await ungroupPerson(id);
      this.#forget(id);
      // Reports its own failure: the faces are free either way.
      await this.recluster();
      toast.status('Group dissolved — faces will be re-clustered');
    } catch (e) {
      toast.error(`Ungroup failed: ${messageOf(e)}`);
    }
  }

  async handleRestoreGroup(id: string): Promise<void> {
    try {
      await restorePerson(id);
      await this.loadPeople();
    } catch (e) {
      toast.error(`Restore failed: ${messageOf(e)}`);
    }
  }

  async handleRestoreAndRename(id: string, name: string): Promise<void> {
    try {
      await restorePerson(id);
      await this.loadPeople();
      await this.handleRename(id, name);
    } catch (e) {
      toast.error(`Failed to restore and rename: ${messageOf(e)}`);
    }
  }

  async handleRestore(faceId: string): Promise<void> {
    try {
      await unignoreFaces([faceId]);
      await this.recluster();
    } catch (e) {
      toast.error(`Restore failed: ${messageOf(e)}`);
    }
  }

  #exists(id: string): boolean {
    return [...this.people, ...this.ignoredPeople].some((p) => p.id === id);
  }

  async handleIgnoreFaces(faceIds: readonly string[]): Promise<void> {
    const shown = this.selectedPersonId;
    if (faceIds.length === 0 || shown === undefined) return;
    try {
      await ignoreFaces(faceIds);
      await deleteOrphanPeople();
      await this.loadPeople();
      if (this.selectedPersonId !== shown) return;
      if (this.#exists(shown)) await this.#loadGroupFaces(shown);
      else this.selectedPersonId = undefined;
    } catch (e) {
      toast.error(`Ignore failed: ${messageOf(e)}`);
    }
  }

  selectGroup(id: string): void {
    this.selectedPersonId = id;
  }

  closeGroup(): void {
    this.selectedPersonId = undefined;
  }

  async handleMoveFaces(faceIds: readonly string[], targetName: string): Promise<void> {
    const source = this.selectedPersonId;
    if (faceIds.length === 0 || source === undefined) return;
    try {
      const target = await moveFacesToPerson(faceIds, targetName, source);
      await this.loadPeople();
      if (this.selectedPersonId === source) {
        if (!this.#exists(source)) this.selectedPersonId = target;
        else await this.#loadGroupFaces(source);
      }
      const n = faceIds.length;
      toast.status(`Moved ${n} ${n === 1 ? 'face' : 'faces'} to ${targetName}`);
    } catch (e) {
      toast.error(`Move failed: ${messageOf(e)}`);
    }
  }

  resetClusterDefaults(): void {
    this.clusterEpsilon = FACE_CLUSTER_EPSILON;
    this.clusterMinPoints = FACE_CLUSTER_MIN_POINTS;
    this.clusterMinFaceSize = FACE_MIN_SIZE;
    this.detectionThreshold = FACE_DETECTION_THRESHOLD;
  }
}

const KEY = Symbol('people-state');

/** Creates the page's state (inside the page's component) and hands it to its parts. */
export function createPeopleStateContext(vision: () => VisionTaskView | undefined): PeopleState {
  const state = new PeopleState(vision);
  setContext(KEY, state);
  return state;
}

export function usePeopleState(): PeopleState {
  const state = getContext<PeopleState | undefined>(KEY);
  assert(state, 'usePeopleState called outside the People page');
  return state;
}
