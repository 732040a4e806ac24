// Draws the program's pictures from the SVG sources in icons/src with headless Chromium:
// the window and package icons here (with the ICO and ICNS containers made of the same
// drawing), the page's pictures into ui/static.
// Run from the repository: node icons/render.mjs (needs ui/node_modules, /usr/bin/chromium
// and ImageMagick's convert; Playwright gives the browser a fresh temporary profile).
import { execFileSync } from 'node:child_process';
import { copyFile, readFile, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ICNS_TYPES, icnsFile, icoFile } from './icon_containers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const sources = join(here, 'src');
const pageStatic = join(here, '..', 'ui', 'static');
const { chromium } = createRequire(join(here, '..', 'ui', 'package.json'))('playwright-core');

const iconFiles = { 32: '32x32.png', 128: '128x128.png', 256: '128x128@2x.png' };
const icoSizes = [16, 24, 32, 48, 64, 256];
const iconSizes = [...new Set([...Object.keys(iconFiles).map(Number), ...icoSizes,
  ...Object.values(ICNS_TYPES)])];
const rasters = [
  ...iconSizes.map((size) => ({ source: 'app-icon.svg', size: [size, size],
    out: iconFiles[size] && join(here, iconFiles[size]) })),
  { source: 'logo.svg', size: [281, 73], out: join(pageStatic, 'Logo_Quorvix.png') },
  { source: 'favicon.svg', size: [128, 128], out: join(pageStatic, 'favicon.png') }
];
const appIcon = new Map(); // size in pixels → PNG
const copies = ['valid.svg', 'incorrect.svg'];

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-quic', '--disable-background-networking', '--disable-component-update',
    '--disable-sync']
});
try {
  for (const { source, size: [width, height], out } of rasters) {
    const svg = (await readFile(join(sources, source), 'utf8'))
      .replace(/width="\d+" height="\d+"/, `width="${width}" height="${height}"`);
    const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: 1 });
    await page.setContent(`<html><body style="margin:0">${svg}</body></html>`);
    const png = await page.locator('svg').screenshot({ path: out, omitBackground: true });
    await page.close();
    if (source === 'app-icon.svg') appIcon.set(width, png);
    if (out) console.log(`wrote ${out}`);
  }
} finally {
  await browser.close();
}
const containers = {
  'icon.ico': icoFile(icoSizes.map((size) => appIcon.get(size))),
  'icon.icns': icnsFile(Object.entries(ICNS_TYPES).map(([type, size]) => [type, appIcon.get(size)]))
};
for (const [name, bytes] of Object.entries(containers)) {
  await writeFile(join(here, name), bytes);
  console.log(`wrote ${join(here, name)}`);
}
for (const name of copies) await copyFile(join(sources, name), join(pageStatic, name));

// The page icon is grey: store it as grey with alpha. The window icon is also wanted as
// raw 8-bit RGBA rows from the top (32 * 32 * 4 bytes), ready to embed without a decoder.
const favicon = join(pageStatic, 'favicon.png');
execFileSync('convert', [favicon, '-colorspace', 'Gray', '-define', 'png:color-type=4', favicon]);
execFileSync('convert', [join(here, '32x32.png'), '-depth', '8', `rgba:${join(here, 'window-icon.rgba')}`]);
