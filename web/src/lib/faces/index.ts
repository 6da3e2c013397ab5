/** The faces module: record types, the faces and people store, vector helpers and clustering. */
export type * from './types';
export {
  queryUnassignedFaceEmbeddings,
  queryFacesForPhoto,
  nextPersonNumber,
  queryPeople,
  queryIgnoredPeople,
  queryPeopleNames,
  queryPersonName,
  queryIgnoredFaces,
  queryFacesForPerson,
  assignFacesToPerson,
  deduplicateFaces,
  createPerson,
  renamePerson,
  updateRepresentativeFace,
  recalcRepresentativeFace,
  mergePeople,
  nameGroup,
  ungroupPerson,
  ungroupUnnamedPeople,
  deleteOrphanPeople,
  ignoreFaces,
  ignorePerson,
  restorePerson,
  unignoreFaces,
  moveFacesToPerson,
} from './db';
export { cosineDistance, computeCentroid, hexToFloat32, faceIdToRowid } from './embedding';
export {
  clusterFaces,
  clusterByDensity,
  rangeQuery,
  pickRepresentative,
  type ClusterOptions,
} from './clustering';
