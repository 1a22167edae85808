import { defineConfig } from 'vitest/config';

export default defineConfig({
  define: {
    __TQ_DIAGNOSTICS_BASE__: JSON.stringify('https://diagnostics.example.test/'),
    __TQ_ARCH__: JSON.stringify('x86_64'),
  },
  test: {
    environment: 'node',
    include: ['test/**/*.test.ts'],
  },
});
