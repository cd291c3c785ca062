// The search page in headless Chromium, driven by playwright-core.
// Run by browser_test.py, which passes the server and UIDs in the environment.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, after, before } = require('node:test');

const { SKERROW_PW: pwDir, SKERROW_URL: base, SKERROW_LARGE: largeUID, SKERROW_SMALL: smallUID } =
  process.env;
const { chromium } = require(pwDir);

let context, page, profile;

before(async () => {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'skerrow-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 60000,
  });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(20000);
});

after(async () => {
  if (context) await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
});

test('a search from the form shows results and working links', async () => {
  await page.goto(base + '/');  // redirected to the page
  assert.equal(new URL(page.url()).pathname, '/ui/');
  assert.equal(await page.title(), 'PCAP');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.name), 'uid');
  assert.equal(await page.locator('legend').textContent(), 'PCAP search');
  await page.fill('input[name=uid]', smallUID);
  await Promise.all([page.waitForLoadState('load'), page.press('input[name=uid]', 'Enter')]);
  assert.equal(new URL(page.url()).searchParams.get('uid'), smallUID);
  assert.equal(await page.title(), 'PCAP - ' + smallUID);
  assert.equal((await page.locator('h2').textContent()).trim(), 'Results for ' + smallUID);
  assert.equal(await page.locator('a', { hasText: 'Download first' }).count(), 0);
  const full = page.locator('a', { hasText: 'Download full PCAP' });
  assert.equal(await full.getAttribute('href'), `/skerry/v2/${smallUID}.pcap`);
  const li = await full.locator('xpath=..').textContent();
  const m = li.match(/Download full PCAP (\d+\.\d\d) MB \((\d+) bytes\)/);
  assert.ok(m, li);
  const pcap = await page.request.get(base + (await full.getAttribute('href')));
  assert.equal(pcap.status(), 200);
  assert.equal((await pcap.body()).length, Number(m[2]));
  // The text view holds control bytes; the browser must show it, not take
  // it for a download.
  await Promise.all([page.waitForURL(`**/skerry/v3/${smallUID}.txt`, { waitUntil: 'load' }),
                     page.click('text=View strings')]);
  const text = await page.locator('body').textContent();
  assert.ok(text.includes('small\u000bvt-0 GET /x HTTP/1.1'), JSON.stringify(text.slice(0, 80)));
  assert.ok(text.includes('small\u000bvt-2 GET /x HTTP/1.1'), JSON.stringify(text));
});

test('a large capture offers its first 10 MB', async () => {
  await page.goto(`${base}/ui/?uid=${largeUID}`);
  const first = page.locator('a', { hasText: 'Download first 10MB' });
  assert.equal(await first.count(), 1);
  const href = await first.getAttribute('href');
  assert.equal(href, `/skerry/v2/${largeUID}.pcap?limit=10485760`);
  const part = await page.request.get(base + href);
  assert.equal(part.status(), 200);
  assert.equal((await part.body()).length, 10485760);
  const full = await page.locator('a', { hasText: 'Download full PCAP' }).getAttribute('href');
  const whole = await page.request.get(base + full);
  assert.ok((await whole.body()).length > 10485760);
});

test('an unknown UID says so', async () => {
  await page.goto(`${base}/ui/?uid=CNOTHERE9`);
  assert.equal((await page.locator('h2').textContent()).trim(), 'No results for CNOTHERE9');
  assert.equal(await page.locator('a').count(), 0);
});

test('markup in the UID is shown as text', async () => {
  const uid = '"><script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';
  await page.goto(`${base}/ui/?uid=${encodeURIComponent(uid)}`);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('script').count(), 0);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.title(), 'PCAP - ' + uid);
  assert.equal(await page.inputValue('input[name=uid]'), uid);
  assert.equal((await page.locator('h2').textContent()).trim(), 'No results for ' + uid);
});
