// Answers are untrusted text: markup in them must stay inert, and links
// must go to the backend's link commands instead of navigating the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  conversation, conversationsDocument, fakeOpener, launchBrowser, openPage, startServer,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const hostile = [
  '# Заголовок',
  '<script>window.__pwned = "script"</script>',
  '<img src="x" onerror="window.__pwned = \'img\'">',
  '<a href="https://example.org/" onclick="window.__pwned = \'click\'">html-ссылка</a>',
  '[сайт](https://ardimon.example/help) [внешняя](https://Example.org/Path) [почта](mailto:help@example.org)',
  '[без шифрования](http://ardimon.example/plain)',
  '[скрипт](javascript:window.__pwned=1) [файл](file:///etc/passwd)',
].join('\n\n');

const document = conversationsDocument([conversation('x', 'Проверка', [
  { role: 'user', content: 'Покажи разметку' }, { role: 'assistant', content: hostile }])]);

async function withAnswer(body) {
  const opener = await fakeOpener();
  const server = await startServer({ documents: { 'conversations.json': document }, env: opener.env });
  try {
    const { page, errors, context } = await openPage(browser, server);
    await page.locator('.message.assistant .markdown h1').waitFor();
    await body(page, opener);
    await context.close();
    assert.deepEqual(errors, []);
  } finally {
    await server.stop();
    await opener.remove();
  }
}

test('markup in an answer is shown as text and never runs', async () => {
  await withAnswer(async (page) => {
    const answer = page.locator('.message.assistant .markdown');
    assert.equal(await answer.locator('script, img, iframe, [onerror], [onclick]').count(), 0);
    const text = await answer.textContent();
    assert.match(text, /<script>window.__pwned = "script"<\/script>/);
    assert.match(text, /onerror=/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await answer.getByText('html-ссылка', { exact: false }).click();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('only http, https and mailto links survive, and none navigates', async () => {
  await withAnswer(async (page) => {
    const hrefs = await page.locator('.message.assistant .markdown a[href]')
      .evaluateAll((links) => links.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['https://ardimon.example/help', 'https://Example.org/Path',
      'mailto:help@example.org', 'http://ardimon.example/plain']);
  });
});

test('a link click calls the command for its kind and the system opens it', async () => {
  await withAnswer(async (page, opener) => {
    const cases = [['сайт', 'open_url', 'https://ardimon.example/help'],
      ['почта', 'open_url', 'mailto:help@example.org'],
      // The page hands on the browser's parsed link, its host in lower case.
      ['внешняя', 'open_external_url', 'https://example.org/Path'],
      ['без шифрования', 'open_external_url', 'http://ardimon.example/plain']];
    const start = page.url();
    for (const [label, command, url] of cases) {
      const request = page.waitForRequest((r) => r.url().endsWith(`/invoke/${command}`));
      const reply = page.waitForResponse((r) => r.url().endsWith(`/invoke/${command}`));
      await page.locator('.message.assistant .markdown a', { hasText: label }).click();
      assert.deepEqual(JSON.parse((await request).postData()), { url }, label);
      assert.deepEqual(await (await reply).json(), { ok: null }, label);
    }
    assert.equal(page.url(), start);
    // The opener runs as a child the backend does not wait for.
    const urls = cases.map(([, , url]) => url);
    for (let i = 0; i < 100 && (await opener.opened()).length < urls.length; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepEqual((await opener.opened()).sort(), [...urls].sort());
  });
});
