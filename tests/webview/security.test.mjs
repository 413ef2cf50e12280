// A hostile script in the app's page cannot take the view to another origin, nor reach a command
// from one. The navigations are started from the page's own script: a driver navigation to a refused
// address would wait for ever.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, countingServer, testApp } from './driver.mjs';

const hostile = `<!doctype html><script>
  window.webkit?.messageHandlers?.tessary?.postMessage({ command: 'create_profile', args: {} });
</script>`;

let desk, server, log;
before(async () => {
  server = await countingServer(hostile);
  desk = await Desktop.start((folder) => ({ TESSARY_DISPATCH_LOG: (log = path.join(folder, 'dispatched')) }));
});
after(async () => {
  await desk?.stop();
  await server?.close();
});

test('frames, windows, location and forms aimed elsewhere go nowhere', async () => {
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web')]);
  try {
    await s.until('typeof window.__tessaryInvoke === "function" && document.querySelector("#root").children.length', 'the page');
    const attempts = {
      'http iframe': `const f = document.createElement('iframe'); f.src = origin + '/frame'; document.body.append(f);`,
      'data: iframe': `const f = document.createElement('iframe');
        f.src = 'data:text/html,' + encodeURIComponent(hostile); document.body.append(f);`,
      'blob: iframe': `const f = document.createElement('iframe');
        f.src = URL.createObjectURL(new Blob([hostile], { type: 'text/html' })); document.body.append(f);`,
      'srcdoc iframe': `const f = document.createElement('iframe'); f.srcdoc = hostile; document.body.append(f);`,
      'window.open': `window.open(origin + '/popup');`,
      'location': `location.href = origin + '/location';`,
      'form': `const form = document.createElement('form'); form.action = origin + '/form'; form.method = 'post';
        document.body.append(form); form.submit();`,
    };
    for (const [name, script] of Object.entries(attempts)) {
      await s.run(`const origin = arguments[0], hostile = arguments[1]; ${script}`, server.origin, hostile);
    }
    // Give any request that was let through the time to arrive.
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(server.requests, []);
    assert.equal(await s.url(), 'tessary://localhost/index.html');
    assert.equal(await s.run('return document.title;'), 'Tessary');
    const reached = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    assert.ok(!reached.includes('create_profile'), reached);
  } finally {
    await s.close();
  }
});

test('the style sheet and fonts load, while fetching from the page is refused', async () => {
  server.requests.length = 0;
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web')]);
  try {
    await s.until('document.fonts.status === "loaded" && document.querySelector("#root").children.length', 'the page');
    const seen = await s.runAsync(`
      await document.fonts.ready;
      const fetched = async (url) => { try { await fetch(url); return 'fetched'; } catch (e) { return e.name; } };
      return {
        ground: getComputedStyle(document.body).backgroundColor,
        font: [...document.fonts].some((f) => f.family.includes('Geist') && f.status === 'loaded'),
        own: await fetched('/index.html'),
        style: await fetched('/assets/' + [...document.styleSheets].map((s) => s.href).find(Boolean).split('/').pop()),
        foreign: await fetched(args[0] + '/x'),
      };`, server.origin);
    assert.deepEqual(seen, { ground: 'rgb(4, 6, 15)', font: true, own: 'TypeError', style: 'TypeError', foreign: 'TypeError' });
    assert.deepEqual(server.requests, []);
  } finally {
    await s.close();
  }
});
