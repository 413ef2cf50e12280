// Steps through the program's own page, shared by the program's window tests.
import path from 'node:path';

export const heading = 'document.querySelector("main h1")?.textContent';
export const mainText = 'document.querySelector("main")?.innerText ?? ""';
export const lines = 'Array.from(document.querySelectorAll("ol.log .m-text"), (e) => e.textContent)';

// One command through the page's bridge: { answer } or { error }.
export const invoke = (s, command, args = {}) =>
  s.runAsync('try { return { answer: await window.__tessaryInvoke(args[0], args[1]) }; } catch (e) { return { error: e }; }',
    command, args);

// Runs the first-run setup, with a screenshot before and after in `shots`; answers the page's text
// when it stops short.
export async function setUp(s, name, shots) {
  await s.until(`${heading} === "Create a test profile"`, `${name}: the setup panel`, 600);
  await s.screenshot(path.join(shots, `${name}-1-setup.png`));
  await s.press('Set up');
  await s.until(`${heading} === "No chat open" || [...document.querySelectorAll("button")].some((b) => b.textContent === "Retry")`,
    `${name}: setup ends`, 1200);
  await s.screenshot(path.join(shots, `${name}-2-after-setup.png`));
  return (await s.run(`return ${heading};`)) === 'No chat open' ? null : await s.run(`return ${mainText};`);
}
