import adapter from '@sveltejs/adapter-static';
import { readFileSync } from 'node:fs';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // A single-page app: the shell serves index.html for every path it does not hold.
    adapter: adapter({ fallback: 'index.html' }),
    // The page's CSP has no 'unsafe-inline' for styles, so CSS must always ship as files.
    inlineStyleThreshold: 0,
    // A fixed name instead of the build time, so that the same sources give the same
    // files (and script hashes) on every build.
    version: { name: version }
  }
};

export default config;
