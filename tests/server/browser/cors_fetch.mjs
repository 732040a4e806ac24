// A page of another origin calls the relay with fetch(), credentials and a custom header,
// as Quorvix does: Chromium sends its preflight and then reads the reply only if the CORS
// headers allow it. Prints one JSON line with what the page could read.
//   node cors_fetch.mjs RELAY_URL   (VELKOR_UI_MODULES: the folder of playwright-core)
import { createServer } from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(process.env.VELKOR_UI_MODULES + '/');
const { chromium } = require('playwright-core');

const relay = process.argv[2];
// The page comes from a real loopback server of its own, another origin than the relay's.
const pageServer = createServer((request, reply) => {
  reply.writeHead(200, { 'Content-Type': 'text/html' });
  reply.end('<!doctype html><title>page</title>');
});
await new Promise((resolve) => pageServer.listen(0, '127.0.0.2', resolve));
const pageOrigin = `http://127.0.0.2:${pageServer.address().port}`;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless=new', '--no-sandbox'],
  timeout: 30000,
});
try {
  const page = await browser.newPage();
  await page.goto(`${pageOrigin}/page.html`);
  const result = await page.evaluate(async (relay) => {
    const call = async (path) => {
      try {
        const reply = await fetch(relay + path, {
          method: 'PUT',
          credentials: 'include',
          headers: { 'X-Custom': 'yes', 'Content-Type': 'application/json' },
          body: '{"a":1}',
        });
        return { status: reply.status, body: await reply.text() };
      } catch (error) {
        return { error: String(error) };
      }
    };
    return { echo: await call('/echo/browser?x=1'), missing: await call('/status/404') };
  }, relay);
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
  pageServer.close();
}
