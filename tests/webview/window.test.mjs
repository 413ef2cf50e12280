// The window itself: its size and place, its keys and the clipboard.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Desktop, testApp } from './driver.mjs';

let desk;
before(async () => {
  desk = await Desktop.start();
});
after(async () => desk?.stop());

const CONTROL = '\uE009';

test('the window opens centred at 1440 by 900 and cannot be made smaller than 760 by 560', async () => {
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web')]);
  try {
    assert.deepEqual(await s.rect(), { x: 240, y: 90, width: 1440, height: 900 });
    await s.setRect({ width: 500, height: 400 });
    const small = await s.rect();
    assert.deepEqual([small.width, small.height], [760, 560]);
    await s.setRect({ width: 1000, height: 700 });
    const larger = await s.rect();
    assert.deepEqual([larger.width, larger.height], [1000, 700]);
  } finally {
    await s.close();
  }
});

test('the zoom keys leave the page as it is', async () => {
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web')]);
  try {
    await s.until('document.querySelector("#root").children.length', 'the page');
    const measure = 'return [window.devicePixelRatio, window.innerWidth, document.documentElement.clientWidth];';
    const before = await s.run(measure);
    for (const key of ['=', '+', '-', '0']) {
      await s.keys([{ type: 'keyDown', value: CONTROL }, { type: 'keyDown', value: key }, { type: 'keyUp', value: key },
        { type: 'keyUp', value: CONTROL }]);
      assert.deepEqual(await s.run(measure), before, `control and ${key}`);
    }
  } finally {
    await s.close();
  }
});

test('a click in the page can fill the system clipboard', async () => {
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web')]);
  try {
    await s.until('document.querySelector("#root").children.length', 'the page');
    await s.run(`const b = document.createElement('button'); b.id = 'copy-test'; b.textContent = 'copy';
      b.style = 'position:fixed;left:10px;top:10px;z-index:99';
      b.onclick = () => navigator.clipboard.writeText('copied \u00e9 from the page').then(() => (b.dataset.done = 1));
      document.body.append(b);`);
    await s.click('#copy-test');
    await s.until('document.querySelector("#copy-test").dataset.done', 'the clipboard write');
    assert.equal(await desk.clipboard(), 'copied \u00e9 from the page');
  } finally {
    await s.close();
  }
});
