/** The People page's texts, sizes and content cases, kept out of its markup. */
import type { ModelDownloadState } from '$lib/ai/ModelManager.svelte';
import type { PersonInfo } from '$lib/faces';

/** "<n> <one>" for exactly one, "<n> <many>" otherwise. */
export function count(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export const bulkNamePlaceholder = (n: number) => `Name ${count(n, 'group', 'groups')}...`;

export const identificationLine = (n: number) =>
  n === 1 ? `${n} person needs identification` : `${n} people need identification`;

export const photoCount = (n: number) => count(n, 'photo', 'photos');

export const moveLabel = (n: number) => `Move ${count(n, 'face', 'faces')} to:`;

/** The toggle line's arrow of an ignored section. */
export const toggleArrow = (open: boolean) => (open ? '▾' : '▸');

/** Side of a face card in the group panel. */
export function panelFaceSize(avatarSize: number): number {
  return Math.max(48, Math.round(avatarSize * 0.8));
}

/** The name a card's field commits: trimmed, not empty and, for an active group, changed. */
export function committedName(
  typed: string,
  current: string,
  requireChange: boolean,
): string | undefined {
  const name = typed.trim();
  if (name === '' || (requireChange && name === current)) return undefined;
  return name;
}

export type PeopleContent = 'loading' | 'no-ai' | 'empty' | 'groups';

/** The first case of the content area that applies. */
export function peopleContent(
  loading: boolean,
  models: ModelDownloadState,
  aiReady: boolean,
  hasContent: boolean,
): PeopleContent {
  if (loading || models.status === 'unknown') return 'loading';
  if (!aiReady) return 'no-ai';
  return hasContent ? 'groups' : 'empty';
}

export const emptyLine = (processing: boolean) =>
  processing
    ? 'AI pipeline is still processing photos — people will appear when clustering completes'
    : 'People will appear here as photos are processed by the AI pipeline.';

/** The group shown in the panel, among the active and then the ignored groups. */
export function findGroup(
  id: string | undefined,
  people: readonly PersonInfo[],
  ignored: readonly PersonInfo[],
): PersonInfo | undefined {
  if (id === undefined) return undefined;
  return people.find((p) => p.id === id) ?? ignored.find((p) => p.id === id);
}

export interface TuningSlider {
  key: 'clusterEpsilon' | 'clusterMinPoints' | 'clusterMinFaceSize' | 'detectionThreshold';
  label: string;
  decimals: number;
  min: number;
  max: number;
  step: number;
  hint: string;
}

export const TUNING_SLIDERS: readonly TuningSlider[] = [
  {
    key: 'clusterEpsilon',
    label: 'Epsilon',
    decimals: 2,
    min: 0.1,
    max: 1.5,
    step: 0.05,
    hint: 'DBSCAN cosine distance radius (0.1–1.5). Lower = tighter clusters (fewer faces per person). Sweet spot 0.3–0.6.',
  },
  {
    key: 'clusterMinPoints',
    label: 'Min Points',
    decimals: 0,
    min: 1,
    max: 10,
    step: 1,
    hint: 'Min faces to form a cluster (1–10). 1 = every face gets a group. Higher = only people with many photos.',
  },
  {
    key: 'clusterMinFaceSize',
    label: 'Min Face Size',
    decimals: 3,
    min: 0,
    max: 0.05,
    step: 0.001,
    hint: 'Min bbox area as fraction of image (0–0.05, i.e. bboxW * bboxH). Filters out tiny background faces with noisy embeddings.',
  },
  {
    key: 'detectionThreshold',
    label: 'Detection Threshold',
    decimals: 2,
    min: 0.1,
    max: 1.0,
    step: 0.05,
    hint: 'YuNet confidence cutoff (0.1–1.0). Only affects future detections — existing faces in DB are unchanged. Nuke AI data in Settings to re-detect.',
  },
];
