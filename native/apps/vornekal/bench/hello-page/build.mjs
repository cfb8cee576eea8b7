// Builds a bench's reference page (the start-up bench's hello page, the typing bench's editor
// page) with the frontend's own bundler and packages, in production mode as the frontend is built,
// into <work>/dist. A page imports the frontend's own modules as "@exam-web/...". Nothing is
// downloaded.
//   node build.mjs <frontend dir> <page source dir> <work dir>
import { cpSync, mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [frontend, source, work] = process.argv.slice(2);
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
cpSync(source, work, { recursive: true, filter: (path) => !path.endsWith('.mjs') });
// The page's imports resolve to the frontend's installed packages.
symlinkSync(join(frontend, 'node_modules'), join(work, 'node_modules'), 'dir');
const { build } = await import(pathToFileURL(join(frontend, 'node_modules/vite/dist/node/index.js')).href);
await build({
  root: work,
  configFile: false,
  logLevel: 'warn',
  esbuild: { jsx: 'automatic' },
  resolve: { alias: { '@exam-web': join(frontend, 'src') } },
  build: {
    outDir: join(work, 'dist'),
    emptyOutDir: true,
    reportCompressedSize: false,
    // As the frontend's build: the editor page carries the answer editor's formulas.
    chunkSizeWarningLimit: 4096,
    // As the frontend's build: the component library's server-rendering marks mean nothing here.
    rollupOptions: {
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
});
