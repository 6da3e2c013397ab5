// ESLint over the front end: the recommended JavaScript, TypeScript and Svelte rules. Formatting
// is Prettier's, types are svelte-check's and tsc's; this is for the mistakes they do not see.
import js from '@eslint/js';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default ts.config(
  {
    ignores: [
      'build/',
      '.svelte-kit/',
      'node_modules/',
      'packages/*/.svelte-kit/',
      'packages/*/dist/',
      'static/',
    ],
  },
  js.configs.recommended,
  ...ts.configs.recommended,
  ...svelte.configs.recommended,
  {
    languageOptions: {
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      // A leading underscore marks a parameter or binding kept for its place.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' },
      ],
      // Declared namespaces and single-extension interfaces are how the app's own types join
      // SvelteKit's (App.Error).
      '@typescript-eslint/no-namespace': ['error', { allowDeclarations: true }],
      '@typescript-eslint/no-empty-object-type': [
        'error',
        { allowInterfaces: 'with-single-extends' },
      ],
      // A binding destructured with others that change stays with them.
      'prefer-const': ['error', { destructuring: 'all' }],
      // Values set before a try block keep their plain types where the block may not reach them.
      'no-useless-assignment': 'off',
      // The app is served from the root of its own origin: links need no base path.
      'svelte/no-navigation-without-resolve': 'off',
      // Plain maps, sets and dates are local working values or rebuilt whole; the state that the
      // page reads is declared with runes, which the component tests exercise.
      'svelte/prefer-svelte-reactivity': 'off',
      // A state that an effect follows and the user may also set stays a state.
      'svelte/prefer-writable-derived': 'off',
      // The icon set's index pulls in every one of its icons: each module that loads a
      // component would load them all. Icons come one by one from their own paths.
      'no-restricted-imports': [
        'error',
        {
          paths: [
            {
              name: '@lucide/svelte',
              message: "Import each icon from '@lucide/svelte/icons/NAME'.",
              allowTypeImports: true,
            },
          ],
        },
      ],
    },
  },
  {
    // Stand-in tasks that fail before their first step are generators without a yield.
    files: ['**/*.test.ts'],
    rules: { 'require-yield': 'off' },
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts', '**/*.svelte.js'],
    languageOptions: {
      parserOptions: {
        projectService: true,
        extraFileExtensions: ['.svelte'],
        parser: ts.parser,
        svelteConfig,
      },
    },
    // Props are declared with `let`: the Svelte rule knows $props() and $state().
    rules: {
      'prefer-const': 'off',
      'svelte/prefer-const': ['error', { destructuring: 'all' }],
    },
  },
);
