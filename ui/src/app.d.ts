import type { Bridge } from '$lib/shell';

declare global {
  interface Window {
    __VELKOR_BRIDGE__?: Bridge;
  }
}

export {};
