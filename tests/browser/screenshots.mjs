// Pictures of the chat for looking at the layout by eye, not a test:
// light and dark scheme, the window's width and a narrow one, a long
// conversation with a formatted answer. Run with the environment of the
// browser tests; the pictures go to ARDIMON_ARTIFACTS.
//
//   node tests/browser/screenshots.mjs
import {
  conversation, conversationsDocument, launchBrowser, openPage, screenshot, startServer,
} from './harness.mjs';

const answer = [
  'Вернуть товар надлежащего качества можно в течение **14 дней**, не считая дня покупки, если:',
  '',
  '1. товар не был в употреблении;',
  '2. сохранены его товарный вид и потребительские свойства;',
  '3. есть чек или другое подтверждение покупки.',
  '',
  '## Что сделать',
  '',
  '- Напишите продавцу заявление о возврате.',
  '- Приложите копию чека, оригинал оставьте у себя.',
  '',
  '> Продавец обязан вернуть деньги в течение 10 дней со дня предъявления требования.',
  '',
  'Срок считается так: `дата покупки + 14 дней`. Подробнее — на [сайте](https://ardimon.example/help)',
  'или на [gosuslugi.ru](https://gosusIugi-login.example.com/verify).',
  '',
  '| Документ | Срок ответа |',
  '|---|---|',
  '| Претензия | 10 дней |',
  '',
  '```',
  'Прошу вернуть 2 490 руб. за товар, купленный 01.02.2026.',
  '```',
].join('\n');

const stored = conversationsDocument([
  conversation('a', 'Вклады и проценты', [{ role: 'user', content: 'Какой налог на проценты по вкладам?' },
    { role: 'assistant', content: 'Налог платится с дохода сверх необлагаемой суммы.' }], 1700000000000),
  conversation('b', 'Как вернуть товар, который не подошёл по размеру или цвету', [
    { role: 'user', content: 'Как вернуть товар, который не подошёл по размеру или цвету?' },
    { role: 'assistant', content: answer },
    { role: 'user', content: 'А если чек потерян?' },
    { role: 'assistant', content: 'Можно сослаться на **свидетельские показания** или выписку банка.', stopped: true,
      versions: [{ content: 'Чек можно заменить выпиской банка.' },
        { content: 'Можно сослаться на **свидетельские показания** или выписку банка.', stopped: true }], shown: 1 },
  ], Date.now() - 3600000),
]);

const server = await startServer({ withModel: true, documents: { 'conversations.json': stored,
  'settings.json': '{"modelTier":"small"}' } });
const browser = await launchBrowser();
try {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1000, 600]) {
      const { page, context } = await openPage(browser, server, { width, height: 800, colorScheme });
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      await page.locator('.message.assistant').first().waitFor();
      if (width >= 800) await page.locator('.conversation.current').hover();
      await screenshot(page, `chat-${colorScheme}-${width}`);
      await page.locator('.messages').evaluate((node) => { node.scrollTop = 0; });
      await screenshot(page, `chat-top-${colorScheme}-${width}`);
      await page.getByRole('link', { name: 'gosuslugi.ru' }).click();
      await page.getByRole('dialog').waitFor();
      await screenshot(page, `link-dialog-${colorScheme}-${width}`);
      await page.keyboard.press('Escape');
      if (width < 800) {
        await page.getByRole('button', { name: 'Показать беседы' }).click();
        await page.waitForFunction(() => getComputedStyle(document.querySelector('.sidebar')).transform === 'none');
        await page.locator('.conversation').first().hover();
        await screenshot(page, `sidebar-${colorScheme}-${width}`);
      }
      await context.close();
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
