import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page is served under a custom URI scheme with history routing,
// so every asset URL must be absolute from the root.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'tests/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
  },
});
