import { fileURLToPath } from 'node:url';
import { dirname } from 'node:path';
import { defineConfig } from 'vitest/config';

// The page side of the shell's script interface lives with the shell; it is imported from there,
// not copied, so the two sides of the wire contract change together.
const shellBridge = fileURLToPath(new URL('../../native/libs/shell/js/shell-bridge.js', import.meta.url));

// The math typesetting's faces are served as WOFF2 only, which every engine the page runs in reads.
const katexWoff2Only = {
  name: 'katex-woff2-only',
  enforce: 'pre' as const,
  transform(code: string, id: string) {
    if (!/katex[^/]*\.css$/.test(id)) return null;
    return code.replace(/,url\([^)]*\.(?:woff|ttf)\) format\("(?:woff|truetype)"\)/g, '');
  },
};

export default defineConfig({
  plugins: [katexWoff2Only],
  resolve: { alias: { '@vk/shell-bridge': shellBridge } },
  esbuild: { jsx: 'automatic' },
  server: {
    // The application's development address.
    port: 3000,
    strictPort: true,
    fs: { allow: ['.', dirname(shellBridge)] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The exam page's chunk carries its editors, math input and drawing canvas, well past the
    // bundler's default warning size; the first screens load without it.
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
    rollupOptions: {
      // The component library marks its modules for server rendering, which a client bundle ignores.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    globalSetup: ['tests/generate-protocol.ts'],
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/**/*.test.{ts,tsx}'],
          environment: 'node',
          setupFiles: ['tests/setup-unit.ts'],
          // Some tests run openssl or start servers; on a loaded machine that takes more than the
          // default five seconds, and a limit only has to catch a test that hangs.
          testTimeout: 30_000,
          hookTimeout: 30_000,
        },
      },
      {
        extends: true,
        test: {
          name: 'chromium',
          include: ['tests/browser/**/*.test.ts'],
          environment: 'node',
          // A test walks a page through tens of steps, each a round trip to a browser of several
          // processes: at a load of four times the cores one took over a minute. The limit only
          // has to catch a test that hangs.
          testTimeout: 180_000,
          hookTimeout: 180_000,
          // A poll waits on the page or the fake backend, which a busy machine slows down far past
          // the default second; on a failure it still says what it waited for.
          expect: { poll: { timeout: 20_000 } },
        },
      },
    ],
  },
});
