// Pictures of the model's banner for looking at it by eye, not a test: a
// download running, one the user stopped, and a damaged model, in the light
// and dark scheme at the window's width and a narrow one (unfolded). Run
// with the environment of the browser tests; the pictures go to
// ARDIMON_ARTIFACTS as banner-<state>-<scheme>-<width>.png.
//
//   node tests/browser/banner_screenshots.mjs
import fs from 'node:fs/promises';
import path from 'node:path';
import { CHAT_MODEL, launchBrowser, openPage, screenshot, startServer } from './harness.mjs';
import { startModelServer } from './model_server.mjs';

const MIB = 1024 * 1024;
const settings = '{"modelTier":"small"}';

// Each state: the server's options, and how the page gets there.
const states = {
  running: {
    server: (models) => ({ documents: { 'settings.json': settings },
      args: ['--model-server', models.url, '--ca-file', models.caFile] }),
    reach: (page) => page.locator('.status-banner progress[value]').waitFor({ state: 'attached', timeout: 60000 }),
  },
  stopped: {
    server: (models) => ({ documents: { 'settings.json': settings },
      args: ['--model-server', models.url, '--ca-file', models.caFile] }),
    reach: async (page) => {
      await page.locator('.status-banner').getByRole('button', { name: 'Отменить' }).click({ timeout: 60000 });
      await page.getByRole('button', { name: 'Продолжить скачивание' }).waitFor({ timeout: 60000 });
    },
  },
  damaged: {
    server: async () => ({ args: ['--model-server', 'https://127.0.0.1:9/'], documents: { 'settings.json': settings,
      'models/model-s.gguf': await fs.readFile(path.join(path.dirname(CHAT_MODEL()), 'truncated.gguf')) } }),
    reach: (page) => page.getByRole('button', { name: 'Скачать модель заново' }).waitFor({ timeout: 120000 }),
  },
};

const browser = await launchBrowser();
try {
  for (const [name, { server: options, reach }] of Object.entries(states)) {
    for (const colorScheme of ['light', 'dark']) {
      for (const width of [1000, 600]) {
        const models = await startModelServer({ modelFile: CHAT_MODEL(), holdAt: 9 * MIB });
        const server = await startServer(await options(models));
        try {
          const { page, context } = await openPage(browser, server, { width, height: 700, colorScheme });
          if (width < 800) {
            await page.locator('.status-banner').getByRole('button', { name: 'Развернуть' }).click({ timeout: 60000 });
          }
          await reach(page);
          await screenshot(page, `banner-${name}-${colorScheme}-${width}`);
          await context.close();
        } finally {
          await server.stop();
          await models.stop();
        }
      }
    }
  }
} finally {
  await browser.close();
}
