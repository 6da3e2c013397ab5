export { isMachineToken, removeMachineTokens } from './tokens';
export { suggestDate, targetOffsetAt } from './date';
export { suggest, withoutCollisionNumber, type SuggestContext } from './suggest';
export { buildKnownTimezones } from './timezones';
export {
  buildSuggestionsMap,
  nameKey,
  planSuggestions,
  type SuggestionsMap,
  type SuggestionsPlan,
} from './map';
export { TEMPLATE_NONE, TEMPLATE_PRESETS, isPresetTemplate, normalizeTemplate } from './templates';
