import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // A single-page app: the shell serves index.html for every path it does not hold.
    adapter: adapter({ fallback: 'index.html' }),
    // The page's CSP has no 'unsafe-inline' for styles, so CSS must always ship as files.
    inlineStyleThreshold: 0
  }
};

export default config;
