// ESLint holds what Prettier and tsc cannot see: typescript-eslint's recommended rules and the
// React hooks plugin's recommended set (hooks called in the same order on every render, effects
// naming everything they read, no state set inside an effect, no ref read during render).
// Formatting is Prettier's.
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'dist-e2e/', 'node_modules/', 'src/gen/'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [tseslint.configs.recommended, reactHooks.configs.flat.recommended],
  },
);
