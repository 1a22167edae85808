import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The C++ build passes the output folder and the vendor endpoints; a plain `npm run build`
// writes dist/ with no diagnostics endpoint.
const outDir = process.env.TQ_UI_OUT || 'dist';
const diagnosticsBase = process.env.TQ_DIAGNOSTICS_ENDPOINT ?? '';
// The machine the front end ships for, named as the diagnostics service expects.
const arch = process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch;

export default defineConfig({
  plugins: [react()],
  base: '/',
  define: {
    __TQ_DIAGNOSTICS_BASE__: JSON.stringify(diagnosticsBase),
    __TQ_ARCH__: JSON.stringify(arch),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // One script and one stylesheet, beside the page and the bridge.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: { codeSplitting: false, assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
});
