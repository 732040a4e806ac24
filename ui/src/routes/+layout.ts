// Rendered in the window only: no server rendering and no prerendered pages.
export const ssr = false;
export const prerender = false;
