// A page in headless Chromium does what Quorvix does: it opens the status WebSocket, sets
// the robot's address, waits for the "ip" event, then sends a message through a relay
// WebSocket and reads the robot's echo. Prints one JSON line with what the page saw.
//   node browser_page.mjs WS_BASE   (VELKOR_UI_MODULES: the folder of playwright-core)
import { createServer } from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(process.env.VELKOR_UI_MODULES + '/');
const { chromium } = require('playwright-core');

const base = process.argv[2];
// The page comes from a loopback server of its own, another origin than the relay's.
const pageServer = createServer((request, reply) => {
  reply.writeHead(200, { 'Content-Type': 'text/html' });
  reply.end('<!doctype html><title>quorvix stand-in</title>');
});
await new Promise((resolve) => pageServer.listen(0, '127.0.0.2', resolve));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless=new', '--no-sandbox'],
  timeout: 30000,
});
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.2:${pageServer.address().port}/`);
  const result = await page.evaluate(async (base) => {
    const within = (promise, what) =>
      Promise.race([
        promise,
        new Promise((_, fail) => setTimeout(() => fail(new Error('timed out: ' + what)), 15000)),
      ]);
    const seen = {};
    try {
      const status = new WebSocket(base + '/proxy/status');
      const messages = [];
      let wake = null;
      status.onmessage = (event) => {
        messages.push(JSON.parse(event.data));
        if (wake) wake();
      };
      const next = () =>
        within(
          new Promise((resolve) => {
            const take = () => (messages.length ? resolve(messages.shift()) : (wake = take));
            take();
          }),
          'status message',
        );
      await within(new Promise((resolve) => (status.onopen = resolve)), 'status open');
      seen.first = await next();
      status.send(JSON.stringify({ type: 'ip', action: 'set', payload: { ip: '127.0.0.1' } }));
      seen.ip = await next();

      const relay = new WebSocket(base + '/motion?from=browser');
      await within(new Promise((resolve) => (relay.onopen = resolve)), 'relay open');
      relay.send('hello robot \u00e9');
      seen.echo = await within(
        new Promise((resolve) => (relay.onmessage = (event) => resolve(event.data))),
        'echo',
      );
      relay.close();
      status.close();
    } catch (error) {
      seen.error = String(error);
    }
    return seen;
  }, base);
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
  pageServer.close();
}
