import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The page is served by the desktop shell from files compiled into the
// program, so the output is kept flat, with stable names and relative URLs:
//   dist/index.html
//   dist/assets/index.js, index.css
//   dist/assets/montserrat-latin-400-normal.woff2, .woff
const supportEmail = process.env.PIXMORA_SUPPORT_EMAIL ?? 'support@pixmora.com';

export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  define: {
    __SUPPORT_EMAIL__: JSON.stringify(supportEmail),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Calendar days are the user's local ones; the tests pin the zone they are read in.
    env: { TZ: 'UTC' },
    testTimeout: 30_000,
  },
});
