// Bursts of bridge round trips with replies as large as a busy conversation list, each followed by an
// idle pause longer than the ten or so seconds after which WebKit lets go of the script context that
// its messages arrive in. A reply value made anywhere but in that context leaves that context's heap
// corrupt, and the window dies when WebKit lets go of it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, sleep, testApp } from './driver.mjs';

const rounds = 3;
// A pause shorter than WebKit's idle time would never see the context let go.
const pauseMs = 15_000;
const burst = 50;
const entries = 60;  // about 27 KB of JSON a list

let desk;
before(async () => {
  desk = await Desktop.start();
});
after(async () => desk?.stop());

test('the window outlives bursts of large replies and the idle pauses between them', async () => {
  const log = path.join(desk.folder, 'stderr');
  const s = await desk.open(testApp, ['--data', path.join(desk.folder, 'web')], { log });
  const started = Date.now();
  const ended = (what) => {
    const stderr = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').slice(-2000) : '';
    return `the window ended ${what}, ${((Date.now() - started) / 1000).toFixed(1)} s in${stderr ? `: ${stderr}` : ''}`;
  };
  try {
    await s.until('typeof window.__tessaryInvoke === "function"', 'the bridge');
    for (let round = 1; round <= rounds; round++) {
      let answered;
      try {
        answered = await s.runAsync(
          `const seen = [];
           for (let i = 0; i < args[0]; i++) {
             const list = await window.__tessaryInvoke('list', { count: args[1] });
             seen.push([list.length, list.at(-1).last.text.split(' ')[1], (await window.__tessaryInvoke('echo', { i })).i]);
           }
           return seen;`,
          burst, entries);
      } catch (error) {
        if (s.program() === undefined) assert.fail(ended(`in burst ${round}`));
        throw error;
      }
      assert.deepEqual(answered, Array.from({ length: burst }, (_, i) => [entries, String(entries - 1), i]));
      for (const end = Date.now() + pauseMs; Date.now() < end; await sleep(250))
        assert.ok(s.program() !== undefined, ended(`in the pause after burst ${round}`));
    }
  } finally {
    await s.close();
  }
});
