// Opens the upload page in the system Chromium, picks a file and submits it, and prints one
// JSON line per upload with the reply's status.
// Usage: node upload_page.mjs <page url> <script|plain> <file> [<script|plain> <file> ...]
// "plain" turns JavaScript off, so the form itself posts (into the page's result frame).
import { chromium } from 'playwright-core';

const [url, ...jobs] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-quic',
    '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync'],
});
try {
  for (let i = 0; i + 1 < jobs.length; i += 2) {
    const [mode, file] = [jobs[i], jobs[i + 1]];
    const t0 = Date.now();
    const context = await browser.newContext({ javaScriptEnabled: mode !== 'plain' });
    const page = await context.newPage();
    await page.goto(url);
    await page.setInputFiles('#file', file);
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60000 }),
      page.click('#send'),
    ]);
    await response.finished();
    let statusText = '';
    if (mode !== 'plain') {
      await page.waitForFunction(
        () => !document.getElementById('send').disabled, null, { timeout: 60000 });
      statusText = await page.textContent('#status');
    }
    console.log(JSON.stringify({ mode, status: response.status(), statusText, ms: Date.now() - t0 }));
    await context.close();
  }
} finally {
  await browser.close();
}
