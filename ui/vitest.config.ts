import { defineConfig } from 'vitest/config';

// Workers inherit these: dates and times format the same on every machine.
process.env.TZ = 'America/New_York';
process.env.LC_ALL = 'en_US.UTF-8';
process.env.LANG = 'en_US.UTF-8';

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
