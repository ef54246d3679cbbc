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
  '[gosuslugi.ru](https://gosusIugi-login.example.com/verify) [Госуслуги](https://www.gosuslugi.ru/help)',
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
      'mailto:help@example.org', 'http://ardimon.example/plain',
      'https://gosusIugi-login.example.com/verify', 'https://www.gosuslugi.ru/help']);
    // Refused addresses leave their words as text, not as dead links.
    const answer = page.locator('.message.assistant .markdown');
    assert.equal(await answer.locator('a:not([href])').count(), 0);
    assert.match(await answer.textContent(), /скрипт файл/);
  });
});

// Clicks the link and, when the page asks, answers with the button named.
async function openThroughDialog(page, label, button, title = 'Открыть сайт?') {
  await page.locator('.message.assistant .markdown a', { hasText: label }).click();
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.waitFor();
  const warning = dialog.locator('.link-warning');
  const shown = { domain: await dialog.locator('.link-domain').textContent(),
    warning: (await warning.count()) ? await warning.textContent() : null };
  await dialog.getByRole('button', { name: button }).click();
  await dialog.waitFor({ state: 'detached' });
  return shown;
}

test('a look-alike link shows its real address and asks before opening', async () => {
  await withAnswer(async (page, opener) => {
    const link = page.locator('.message.assistant .markdown a', { hasText: 'gosuslugi.ru' });
    const preview = page.locator('.link-preview');
    await link.hover();
    assert.equal(await preview.textContent(), 'https://gosusiugi-login.example.com/verify');
    assert.equal(await preview.isVisible(), true);
    await page.mouse.move(0, 0);
    await preview.waitFor({ state: 'hidden' });
    await link.focus();
    assert.equal(await preview.isVisible(), true);
    assert.equal(await link.evaluate((a) => document.getElementById(a.getAttribute('aria-describedby')).textContent),
      'https://gosusiugi-login.example.com/verify');

    const opened = [];
    page.on('request', (request) => { if (request.url().includes('/invoke/open_')) opened.push(request.url()); });
    const refused = await openThroughDialog(page, 'gosuslugi.ru', 'Отмена');
    assert.equal(refused.domain, 'gosusiugi-login.example.com');
    assert.match(refused.warning, /«gosuslugi\.ru».*gosusiugi-login\.example\.com/);
    assert.deepEqual(opened, []);

    // The same site under its own name asks without the warning.
    const named = await openThroughDialog(page, 'Госуслуги', 'Отмена');
    assert.deepEqual(named, { domain: 'www.gosuslugi.ru', warning: null });

    const request = page.waitForRequest((r) => r.url().endsWith('/invoke/open_external_url'));
    await openThroughDialog(page, 'gosuslugi.ru', 'Открыть сайт');
    // What is handed on is the browser's parsed link, its host in lower case.
    assert.deepEqual(JSON.parse((await request).postData()), { url: 'https://gosusiugi-login.example.com/verify' });
    for (let i = 0; i < 100 && (await opener.opened()).length < 1; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepEqual(await opener.opened(), ['https://gosusiugi-login.example.com/verify']);
  });
});

test('a link click calls the command for its kind and the system opens it', async () => {
  await withAnswer(async (page, opener) => {
    // Every link opens after the user has confirmed in the dialog that
    // names its site or mail address, the product's own site too; each
    // goes by the command for its kind. The page hands on the browser's
    // parsed link, its host in lower case.
    const cases = [['сайт', 'open_url', 'https://ardimon.example/help', 'ardimon.example'],
      ['почта', 'open_url', 'mailto:help@example.org', 'help@example.org'],
      ['внешняя', 'open_external_url', 'https://example.org/Path', 'example.org'],
      ['без шифрования', 'open_external_url', 'http://ardimon.example/plain', 'ardimon.example']];
    const start = page.url();
    // Cancelled, nothing is opened.
    assert.equal((await openThroughDialog(page, 'почта', 'Отмена', 'Написать письмо?')).domain, 'help@example.org');
    assert.equal((await openThroughDialog(page, 'сайт', 'Отмена')).domain, 'ardimon.example');
    for (const [label, command, url, domain] of cases) {
      const request = page.waitForRequest((r) => r.url().endsWith(`/invoke/${command}`));
      const reply = page.waitForResponse((r) => r.url().endsWith(`/invoke/${command}`));
      const mail = url.startsWith('mailto:');
      const shown = await openThroughDialog(page, label, mail ? 'Написать письмо' : 'Открыть сайт',
        mail ? 'Написать письмо?' : 'Открыть сайт?');
      assert.equal(shown.domain, domain, label);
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
