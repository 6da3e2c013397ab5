/**
 * Face clustering: the unassigned faces are grouped by density (DBSCAN under cosine distance)
 * into new automatic people. A run holds the faces lock from its first read to its orphan
 * clean-up, so two runs never group the same faces twice or delete each other's groups.
 */
import { FACE_CLUSTER_EPSILON, FACE_CLUSTER_MIN_POINTS, FACE_MIN_SIZE } from '$lib/app/config';
import { aiClusterFaces } from '$lib/bridge';
import {
  assignFacesToPerson,
  createPerson,
  nextPersonNumber,
  queryUnassignedFaceEmbeddings,
  unlocked,
} from './db';
import { computeCentroid, cosineDistance, hexToFloat32 } from './embedding';
import { withFacesLock } from './lock';
import type { FaceWithEmbedding } from './types';

export interface ClusterOptions {
  epsilon?: number;
  minPoints?: number;
  minFaceSize?: number;
}

type Vector = ArrayLike<number>;

const NOT_VISITED = -2;
const NOISE = -1;

/** The indices j ≠ i, increasing, within `epsilon` of vector i. */
export function rangeQuery(vectors: readonly Vector[], i: number, epsilon: number): number[] {
  const out: number[] = [];
  const a = vectors[i] as Vector;
  for (let j = 0; j < vectors.length; j++)
    if (j !== i && cosineDistance(a, vectors[j] as Vector) <= epsilon) out.push(j);
  return out;
}

/**
 * `rangeQuery` with each vector's squared norm summed once, in the same order as
 * `cosineDistance` sums it, so every distance has the same bits.
 */
function neighbourFinder(vectors: readonly Vector[], epsilon: number) {
  const squares = vectors.map((v) => {
    let s = 0;
    for (let k = 0; k < v.length; k++) s += (v[k] as number) * (v[k] as number);
    return s;
  });
  return (i: number): number[] => {
    const a = vectors[i] as Vector;
    const na = squares[i] as number;
    const out: number[] = [];
    for (let j = 0; j < vectors.length; j++) {
      if (j === i) continue;
      const b = vectors[j] as Vector;
      const nb = squares[j] as number;
      let distance = 1;
      if (na !== 0 && nb !== 0) {
        let dot = 0;
        for (let k = 0; k < a.length; k++) dot += (a[k] as number) * (b[k] as number);
        distance = 1 - dot / (Math.sqrt(na) * Math.sqrt(nb));
      }
      if (distance <= epsilon) out.push(j);
    }
    return out;
  };
}

/**
 * DBSCAN; yields after each neighbourhood query so a caller can give the thread back. The
 * seed list keeps a set beside it: the same order and labels as searching the list itself,
 * without making a large cluster cubic.
 */
function* densityLabels(
  vectors: readonly Vector[],
  epsilon: number,
  minPoints: number,
): Generator<void, number[]> {
  const neighbours = neighbourFinder(vectors, epsilon);
  const labels = new Array<number>(vectors.length).fill(NOT_VISITED);
  let cluster = 0;
  for (let i = 0; i < vectors.length; i++) {
    if (labels[i] !== NOT_VISITED) continue;
    const n = neighbours(i);
    yield;
    if (n.length < minPoints) {
      labels[i] = NOISE;
      continue;
    }
    labels[i] = cluster;
    const seeds = [...n];
    const inSeeds = new Set(seeds);
    for (let j = 0; j < seeds.length; j++) {
      const q = seeds[j] as number;
      if (labels[q] === NOISE) labels[q] = cluster;
      if (labels[q] !== NOT_VISITED) continue;
      labels[q] = cluster;
      const found = neighbours(q);
      yield;
      if (found.length >= minPoints)
        for (const r of found)
          if (!inSeeds.has(r)) {
            inSeeds.add(r);
            seeds.push(r);
          }
    }
    cluster++;
  }
  return labels;
}

/** One label per vector: −1 noise, else the cluster number in order of creation. */
export function clusterByDensity(
  vectors: readonly Vector[],
  epsilon: number,
  minPoints: number,
): number[] {
  const run = densityLabels(vectors, epsilon, minPoints);
  for (;;) {
    const step = run.next();
    if (step.done) return step.value;
  }
}

/** The face to show for a cluster: nearest its centroid, weighted by size; ties keep the first. */
export function pickRepresentative(
  indices: readonly number[],
  faces: readonly Pick<FaceWithEmbedding, 'bboxW' | 'bboxH'>[],
  vectors: readonly Vector[],
): number {
  const first = indices[0] as number;
  if (indices.length === 1) return first;
  const centroid = computeCentroid(indices.map((i) => vectors[i] as Vector));
  let best = first;
  let bestScore = -Infinity;
  for (const i of indices) {
    const face = faces[i] as Pick<FaceWithEmbedding, 'bboxW' | 'bboxH'>;
    const score =
      (1 - cosineDistance(vectors[i] as Vector, centroid)) * Math.sqrt(face.bboxW * face.bboxH);
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

/** Longest stretch a run keeps the thread before it lets other work in. */
const SLICE_MS = 20;

function nextTurn(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** Runs `steps` to its end, giving the thread back whenever a slice is used up. */
async function drain<T>(steps: Generator<void, T>): Promise<T> {
  let sliceStart = performance.now();
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
    if (performance.now() - sliceStart >= SLICE_MS) {
      await nextTurn();
      sliceStart = performance.now();
    }
  }
}

function* decodeAll(faces: readonly FaceWithEmbedding[]): Generator<void, Float32Array[]> {
  const out: Float32Array[] = [];
  for (const face of faces) {
    out.push(hexToFloat32(face.embedding));
    yield;
  }
  return out;
}

/** Faces per message to the native search, so that no one message is large to build. */
const UPLOAD_FACES = 500;

/**
 * The labels of `clusterByDensity`, found natively off this thread when every vector has the
 * same length and the options are plain numbers (the native side takes each distance to the
 * same bits); the walk here otherwise. The embeddings go over in parts of one run.
 */
async function labelsOf(
  faces: readonly FaceWithEmbedding[],
  vectors: readonly Float32Array[],
  epsilon: number,
  minPoints: number,
): Promise<number[]> {
  const dimension = vectors[0]?.length ?? 0;
  const native =
    dimension > 0 &&
    Number.isFinite(epsilon) &&
    Number.isSafeInteger(minPoints) &&
    minPoints >= 0 &&
    vectors.every((v) => v.length === dimension);
  if (!native) return drain(densityLabels(vectors, epsilon, minPoints));
  const run = crypto.randomUUID();
  const parts = Math.max(1, Math.ceil(faces.length / UPLOAD_FACES));
  for (let part = 0; ; part++) {
    const embeddings = faces
      .slice(part * UPLOAD_FACES, (part + 1) * UPLOAD_FACES)
      .map((f) => f.embedding)
      .join('');
    const labels = await aiClusterFaces({
      run,
      part,
      parts,
      embeddings,
      dimension,
      epsilon,
      minPoints,
    });
    if (labels) return labels;
  }
}

async function clusterUnlocked(options: ClusterOptions): Promise<void> {
  const epsilon = options.epsilon ?? FACE_CLUSTER_EPSILON;
  const minPoints = options.minPoints ?? FACE_CLUSTER_MIN_POINTS;
  const minFaceSize = options.minFaceSize ?? FACE_MIN_SIZE;

  const all = await queryUnassignedFaceEmbeddings();
  const faces = all.filter((f) => f.bboxW * f.bboxH >= minFaceSize);
  if (faces.length < minPoints) {
    console.log(`[clustering] Only ${faces.length} unassigned faces, skipping (need ${minPoints})`);
    return;
  }
  const vectors = await drain(decodeAll(faces));
  const labels = await labelsOf(faces, vectors, epsilon, minPoints);

  // Groups in the order their lowest-indexed member is met; members in increasing index.
  const groups = new Map<number, number[]>();
  let noise = 0;
  labels.forEach((label, i) => {
    if (label === NOISE) {
      noise++;
      return;
    }
    const group = groups.get(label);
    if (group) group.push(i);
    else groups.set(label, [i]);
  });
  console.log(
    `[clustering] ${faces.length} faces → ${groups.size} clusters, ${noise} singletons, ` +
      `${all.length - faces.length} too small (epsilon=${epsilon}, minSize=${minFaceSize})`,
  );

  let n = await nextPersonNumber();
  for (const members of groups.values()) {
    const id = crypto.randomUUID();
    const representative = faces[pickRepresentative(members, faces, vectors)] as FaceWithEmbedding;
    await createPerson(id, `Person ${n}`, representative.id);
    n++;
    await assignFacesToPerson(
      members.map((i) => (faces[i] as FaceWithEmbedding).id),
      id,
    );
  }
  const removed = await unlocked.deleteOrphanPeople();
  if (removed > 0) console.log(`[clustering] Removed ${removed} orphan people`);
}

/** Groups the unassigned faces into new automatic people; each option falls back to its default. */
export function clusterFaces(options: ClusterOptions = {}): Promise<void> {
  return withFacesLock(() => clusterUnlocked(options));
}
