// Lint rules of the page. Formatting is Prettier's job (npm run format:check),
// so nothing here is about layout.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import importPlugin from 'eslint-plugin-import';
import globals from 'globals';

const FEATURES = ['account', 'auth', 'export'];

// Each feature stands on components/, lib/ and the bridge alone; app/ is where
// features meet. A feature reaching into another would tie their lifetimes and
// tests together, so those imports are refused here rather than in review.
const layerZones = [
  ...FEATURES.map((feature) => ({
    target: `./src/features/${feature}`,
    from: './src/features',
    except: [`./${feature}`],
    message: 'A feature does not import another feature; let src/app compose them.',
  })),
  {
    target: './src/features',
    from: './src/app',
    message: 'Features do not import the frame; the frame imports them.',
  },
  {
    target: ['./src/components', './src/lib'],
    from: ['./src/app', './src/features'],
    message: 'Shared components and helpers know nothing of the screens.',
  },
];

export default tseslint.config(
  { ignores: ['dist/', 'test-results/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}', 'test/**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks, import: importPlugin },
    settings: { 'import/resolver': { node: { extensions: ['.ts', '.tsx', '.js'] } } },
    rules: {
      ...reactHooks.configs.flat['recommended-latest'].rules,
      'import/no-restricted-paths': ['error', { zones: layerZones }],
      'import/no-cycle': 'error',
      '@typescript-eslint/consistent-type-imports': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      eqeqeq: ['error', 'always'],
    },
  },
  {
    files: ['e2e/**/*.{js,mjs}', 'eslint.config.js', 'vite.config.ts'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    // The scripted bridge and the functions handed to page.evaluate run in the page.
    files: ['e2e/bridge.js', 'e2e/run.mjs'],
    languageOptions: { globals: { ...globals.browser } },
  },
);
