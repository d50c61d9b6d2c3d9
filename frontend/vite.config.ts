import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { deploymentSettings } from './deployment.config.mjs';

export default defineConfig({
  base: '/',
  plugins: [react()],
  define: {
    __KELVORAN_DEPLOYMENT__: JSON.stringify(deploymentSettings()),
  },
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
