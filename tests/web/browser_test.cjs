// The web view in headless chromium while the till example runs on the simulated terminal: the
// total on the display panel, the receipt's picture, the drawer opened; unplugging the display from
// the page makes the library report it not open; 1.250 kg put on the scale from the page is what
// "torvi scale weigh" reads; requests without the token are refused. Screenshots go to
// $TORVI_WEB_OUT.
'use strict';
const {chromium} = require('playwright-core');
const {spawn, execFileSync} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');

const env = process.env;
const out = env.TORVI_WEB_OUT;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvi-web-'));
const step = (what) => console.log(`browser test: ${what}`);

function waitFor(what, test, ms = 15000) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const poll = () => {
      const v = test();
      if (v) return resolve(v);
      if (Date.now() > end) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 50);
    };
    poll();
  });
}
const read = (name) => { try { return fs.readFileSync(path.join(dir, name), 'utf8'); } catch { return ''; } };
const touch = (name) => fs.writeFileSync(path.join(dir, name), '');

function status(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
}

// The command in the terminal: the till's sale, then a program holding the display open until the
// page unplugged it, then a weighing once the page put the weight on.
const script = `
set -e
d=$1
"$2" "$d/receipt.bmp" 12.30 > "$d/till.out"
"$3" "$d/unplugged" > "$d/hold.out" 2>&1 && echo 0 > "$d/hold.rc" || echo $? > "$d/hold.rc"
i=0; until [ -e "$d/weighed" ] || [ $i -gt 600 ]; do sleep 0.1; i=$((i+1)); done
"$4" scale weigh --device /dev/ttyS1 > "$d/weigh.out" 2>&1
`;

async function main() {
  fs.rmSync(path.join(out, 'failure.png'), {force: true});  // from an earlier failed run
  execFileSync('convert', ['-size', '576x60', 'xc:white', '-fill', 'black', '-draw', 'rectangle 20,10 555,29',
                           '-monochrome', `BMP3:${path.join(dir, 'receipt.bmp')}`]);
  const sim = spawn(env.TORVI_SIM, ['--web', '0', '--keep', '--device', 'customer-display', '--device',
                                    'receipt-printer', '--device', 'label-scale', '--', 'sh', '-c', script, 'sh',
                                    dir, env.TILL, env.DISPLAY_HOLD, env.TORVI],
                    {stdio: ['ignore', 'inherit', 'pipe']});
  let simErr = '';
  sim.stderr.on('data', (d) => { simErr += d; });
  let exited = null;
  sim.on('exit', (code, signal) => { exited = {code, signal}; });
  let browser = null;
  let page = null;
  try {
    const url = await waitFor('the page address', () => (simErr.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=\w+)/) || [])[1]);
    const base = url.replace(/\/\?token=.*/, '');
    step(`page at ${base}`);

    // Without the token, or with another one, nothing is served.
    for (const p of ['/', '/state', '/events', '/app.js', '/?token=0000']) {
      const code = await status(base + p);
      if (code !== 403) throw new Error(`${p} without the token answered ${code}, not 403`);
    }

    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'torvi-web-chromium-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(),
      headless: true, args, viewport: {width: 1400, height: 1000},
    });
    page = browser.pages()[0] || await browser.newPage();
    const refused = await page.goto(base + '/');
    if (refused.status() !== 403) throw new Error(`the page without the token answered ${refused.status()}`);
    await page.goto(url);

    await page.waitForSelector('.panel.display canvas[data-text="TOTAL 12.30"]', {timeout: 15000});
    step('the total is on the display panel');
    const width = await page.waitForFunction(() => {
      const img = document.querySelector('.panel.printer a.receipt img');
      return img && img.complete && img.naturalWidth;
    }, null, {timeout: 15000});
    if (await width.jsonValue() !== 576) throw new Error(`the receipt picture is ${await width.jsonValue()} dots wide`);
    step('the receipt picture appeared');
    await page.waitForSelector('.panel.printer .drawer.opened', {timeout: 15000});
    step('the drawer opened');
    await page.waitForFunction(() => document.querySelectorAll('#log tbody tr').length > 0, null, {timeout: 5000});
    await page.screenshot({path: path.join(out, 'till.png'), fullPage: true});
    if (!/TOTAL 12.30 shown, receipt printed, drawer opened/.test(read('till.out')))
      throw new Error(`the till said: ${read('till.out')}`);

    await page.fill('.panel.scale input.kg', '1.250');
    await page.click('.panel.scale button.put');
    await page.waitForFunction(() => document.querySelector('.panel.scale .weight')?.textContent === '1.250', null,
                               {timeout: 10000});
    await page.waitForSelector('#log tbody tr[data-device]', {timeout: 5000});
    await page.screenshot({path: path.join(out, 'terminal.png'), fullPage: true});

    await waitFor('the display held open', () => read('hold.out').includes('open 0'));
    await page.click('.panel.display button.plug');
    await page.waitForSelector('.panel.display.unplugged', {timeout: 10000});
    touch('unplugged');
    await waitFor('the holder to try the display', () => read('hold.rc'));
    if (!read('hold.out').includes('not open') || read('hold.rc').trim() !== '0')
      throw new Error(`after the unplug the library said: ${read('hold.out')}`);
    step('after the unplug the library reports the display not open');

    touch('weighed');
    await waitFor('torvi scale weigh', () => read('weigh.out'));
    await page.screenshot({path: path.join(out, 'unplugged.png'), fullPage: true});
    if (!/weight: 1\.250? kg/.test(read('weigh.out'))) throw new Error(`torvi scale weigh said: ${read('weigh.out')}`);
    step(`torvi scale weigh read ${read('weigh.out').trim()}`);

    // --keep: the page stays after the command ended, until the terminal is told to stop.
    await waitFor('the command to end', () => /page stays up until Ctrl-C/.test(simErr));
    if ((await status(url.replace('/?', '/state?'))) !== 200) throw new Error('the page went with the command');
    sim.kill('SIGINT');
    await waitFor('torvi-sim to end', () => exited, 10000);
    if (exited.code !== 0) throw new Error(`torvi-sim ended with ${JSON.stringify(exited)}`);
    step('passed');
  } catch (e) {
    if (page) await page.screenshot({path: path.join(out, 'failure.png'), fullPage: true}).catch(() => {});
    console.error(`browser test: FAILED: ${e.message}\n--- torvi-sim:\n${simErr}`);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (!exited) sim.kill('SIGKILL');
    fs.rmSync(dir, {recursive: true, force: true});
  }
}
main();
