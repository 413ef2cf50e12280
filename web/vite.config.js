import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One script, one style sheet and the font files, nothing inlined: the asset table embeds
// exactly these and the policy allows no inline script.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: process.env.TESSARY_WEB_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        assetFileNames: (info) =>
          (info.names?.[0] ?? info.name ?? '').endsWith('.css')
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
