// Debian's chromium, headless, against the device's web pages: the home
// page shows live values, the network form changes a setting and the page
// shows it, the upload page stores a file as flash file O. Writes a
// screenshot of the home page.
//
//   node device_pages.mjs BASE_URL SCREENSHOT [UPLOAD_FILE]
// Exit 0 passed, 1 failed, 77 chromium cannot start here.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [base, screenshot, upload] = process.argv.slice(2);
let failures = 0;
function check(what, good, detail = '') {
  console.log(`${good ? 'ok' : 'FAIL'}: ${what}${good ? '' : ' ' + detail}`);
  if (!good) failures++;
}

let executable;
try {
  executable = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
} catch {
  console.log('SKIP: chromium is not installed (scripts/setup installs it)');
  process.exit(77);
}
const profile = mkdtempSync(join(tmpdir(), 'devsim-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: executable,
    headless: true,
    // Without root chromium keeps its sandbox; as root it cannot have one.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 900, height: 760 },
  });
} catch (error) {
  console.log(`SKIP: chromium cannot start: ${error.message.split('\n')[0]}`);
  rmSync(profile, { recursive: true, force: true });
  process.exit(77);
}

try {
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(20000);
  const text = (selector) => page.locator(selector).innerText();

  await page.goto(base + '/');
  check('the home page shows the MAC address', (await text('#mac')) === '02-00-00-00-00-01',
        await text('#mac'));
  check('and the IP address', (await text('#ip')) === '192.168.0.3', await text('#ip'));
  check('and the firmware version', (await text('#version')) === 'V1.3.005', await text('#version'));
  const uptime = await text('#uptime');
  check('and an operating time', /\d/.test(uptime), uptime);
  check('and the free heap', /^0x[0-9a-f]{4} \/ 0x[0-9a-f]{4}$/.test(await text('#heap')),
        await text('#heap'));
  check('the navigation bar is there', (await page.locator('nav a').count()) === 9);
  check('the style sheet applies',
        (await page.locator('header').evaluate((e) => getComputedStyle(e).backgroundColor)) ===
          'rgb(34, 68, 102)');
  await page.screenshot({ path: screenshot, fullPage: true });

  await page.goto(base + '/2');
  await page.fill('input[name=Ig]', '192.168.0.9');
  await Promise.all([page.waitForURL(/\/2\?/), page.getByRole('button', { name: 'Apply' }).click()]);
  check('the network form sends the new gateway and the page shows it',
        (await page.inputValue('input[name=Ig]')) === '192.168.0.9',
        await page.inputValue('input[name=Ig]'));
  check('marked as changed', await page.locator('input[name=Ig] ~ i').isVisible());
  check('the IP address is not marked', !(await page.locator('input[name=Ii] ~ i').isVisible()));
  await page.goto(base + '/0');
  check('the home page shows the new gateway', (await text('#gateway')) === '192.168.0.9',
        await text('#gateway'));

  if (upload) {
    await page.goto(base + '/J');
    await page.setInputFiles('input[type=file]', upload);
    await page.getByRole('button', { name: 'Upload' }).click();
    await page.getByText('File stored').waitFor();
    check('the upload page sends the file and shows the result', true);
  }
} catch (error) {
  check('the pages load', false, error.message.split('\n')[0]);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
