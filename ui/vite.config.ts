import { sveltekit } from '@sveltejs/kit/vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The shell's policy refuses inline style attributes, and SvelteKit's route announcer
// carries one. Its rules live in the style sheet instead (#svelte-announcer).
function announcerWithoutInlineStyle(): Plugin {
  const announcer = /(<div id="svelte-announcer"[^>]*?)\s+style="[^"]*"/;
  return {
    name: 'velkor:announcer-without-inline-style',
    enforce: 'pre',
    transform(code, id) {
      if (!id.endsWith('/generated/root.svelte')) return;
      if (!announcer.test(code)) this.error('the route announcer changed; review its styling');
      return code.replace(announcer, '$1');
    }
  };
}

export default defineConfig({
  plugins: [announcerWithoutInlineStyle(), sveltekit()],
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
    // The browser tests share one Chromium per file and drive real timers of the page.
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A page under a loaded machine may take seconds to show a change: every polled
    // check waits for it generously.
    expect: { poll: { timeout: 30_000 } }
  }
});
