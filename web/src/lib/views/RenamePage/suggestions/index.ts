export { isMachineToken, removeMachineTokens } from './tokens';
export { suggestDate, type RenameTarget } from './date';
export { suggest, type SuggestContext } from './suggest';
export { buildKnownTimezones } from './timezones';
export { buildSuggestionsMap, type SuggestionsMap } from './map';
export { TEMPLATE_NONE, TEMPLATE_PRESETS, isPresetTemplate, normalizeTemplate } from './templates';
