// Build of the administration interface: exactly the twelve files that the
// server embeds, under fixed names (the server's table names them), one
// style sheet, no source maps, no preload helper.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

import { ENTRY_CSS, ENTRY_SCRIPT, VIEW_CHUNKS, FONT_SOURCE, fontAssetName } from './scripts/bundle-names.mjs';

const fontBytes = readFileSync(fileURLToPath(new URL(FONT_SOURCE, import.meta.url)));
const fontName = fontAssetName(createHash('sha256').update(fontBytes).digest('hex').slice(0, 16));

const featuresDir = fileURLToPath(new URL('./src/features/', import.meta.url));

// The view a module is the chunk of: a module of a feature folder whose file
// is named as one of the embedded views.
function viewOf(id: string): string | null {
  if (!id.startsWith(featuresDir)) return null;
  const base = id.slice(id.lastIndexOf('/') + 1).replace(/\.tsx?$/, '');
  return base in VIEW_CHUNKS ? base : null;
}

export default defineConfig({
  base: '/',
  publicDir: false,
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: process.env.BRELLIX_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    target: 'es2022',
    rolldownOptions: {
      output: {
        entryFileNames: ENTRY_SCRIPT,
        chunkFileNames: (chunk) => {
          const view = chunk.facadeModuleId ? viewOf(chunk.facadeModuleId) : null;
          if (view) return VIEW_CHUNKS[view] ?? 'assets/unexpected-[name].js';
          // Anything else is a thirteenth file: the check after the build
          // refuses it by this name.
          return 'assets/unexpected-[name].js';
        },
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? '';
          if (name.endsWith('.css')) return ENTRY_CSS;
          if (name.endsWith('.woff2')) return fontName;
          return 'assets/unexpected-[name][extname]';
        },
        // Every module outside the eight views belongs to the entry, so a
        // module two views share never becomes a chunk of its own.
        codeSplitting: {
          groups: [{ name: 'index', test: (id: string) => viewOf(id) === null }],
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
  },
});
