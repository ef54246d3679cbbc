// What the user can do when the model is missing or does not start: use a
// GGUF file already on the disk, open the models folder, or have a damaged
// model downloaded again through the safe path (the working file is
// replaced only once the new one is verified). Also the notice shown when a
// new version could not be downloaded and the previous one kept working.
import { invoke, nativeShell } from './channel.js';
import { el } from './dom.js';
import { confirmDialog, promptDialog } from './dialogs.js';
import { detailsOf, isDamaged } from './status_view.js';

const CHOOSE_AGAIN = 'Выберите файл снова';

// Each failure of an import begins with its own sentence, then ": " and
// the technical detail; what the user reads says what to do next.
const IMPORT_FAILURES = [
  ['Файл не найден', 'Файл не найден. Проверьте путь к файлу и выберите его снова.'],
  ['Это папка, а не файл', 'Это папка, а не файл. Откройте папку и выберите в ней файл модели с расширением .gguf.'],
  ['Нет доступа к файлу', 'Нет доступа к файлу. Разрешите чтение файла (или скопируйте его в свою папку) и выберите его снова.'],
  ['Это не файл модели GGUF', 'Это не файл модели GGUF. Выберите файл модели с расширением .gguf.'],
  // Named like a model, so its name is not what is wrong.
  ['Файл назван как модель, но это не модель GGUF', 'Этот файл только назван как модель, а внутри у него ' +
    'другое — например, страница сайта, сохранённая вместо модели. Скачайте модель заново и выберите её.'],
  ['Файл модели обрезан или повреждён', 'Файл модели обрезан или повреждён. Скачайте его заново и выберите снова.'],
  ['Это не модель для ответов', 'Это не модель для ответов: она не умеет вести разговор. ' +
    'Выберите модель для разговора (в её названии обычно есть «instruct» или «chat»).'],
  ['Это не модель для поиска по смыслу', 'Это не модель для поиска по смыслу. ' +
    'Выберите модель поиска (в её названии обычно есть «embed» или «e5»).'],
  ['Файл модели повреждён: при загрузке он аварийно останавливает программу',
    'Этот файл модели повреждён: при пробном запуске он аварийно остановил проверку, поэтому не установлен. ' +
    'Прежняя модель осталась. Скачайте файл заново или выберите другой.'],
  ['Не удалось проверить файл модели', 'Не удалось проверить файл модели: программа проверки не запустилась. ' +
    'Прежняя модель осталась. Переустановите Ардимон и выберите файл снова.'],
  ['Модель слишком большая для памяти этого компьютера',
    'Модель слишком большая для памяти этого компьютера. Выберите модель поменьше.'],
];

// The offer made when an embedding model was chosen as the chat model.
export const EMBEDDING_OFFER = 'Это модель для поиска по смыслу — установить её как модель поиска?';
const isEmbeddingModel = (detail) => detail.startsWith('Это модель для поиска по смыслу');

// { text, detail } for a failed import.
export function explainImportFailure(error) {
  const detail = String(error ?? '');
  if (detail.startsWith('Не хватает места на диске')) {
    return { text: `${detail}. Освободите место и выберите файл снова.`, detail: null };
  }
  const known = IMPORT_FAILURES.find(([sentence]) => detail.startsWith(`${sentence}: `));
  if (known) return { text: known[1], detail };
  return { text: `Не удалось установить файл модели. ${CHOOSE_AGAIN}.`, detail };
}

// A path as people paste it: surrounding white space and quotes removed.
export function cleanPath(text) {
  const path = String(text ?? '').trim();
  const quoted = /^(["'])(.*)\1$/s.exec(path) ?? /^«(.*)»$/s.exec(path);
  return quoted ? quoted[quoted.length - 1].trim() : path;
}

// The window asks with the system's file dialog; in a plain browser under
// the development server the path is typed in.
async function chosenPathArgs() {
  if (nativeShell) return {};
  const path = await promptDialog({ title: 'Выбрать файл модели', label: 'Путь к файлу модели (.gguf)',
    value: '', confirm: 'Выбрать' });
  const cleaned = path ? cleanPath(path) : '';
  return cleaned ? { path: cleaned } : null;
}

const SIZE_UNITS = [[2 ** 30, 'ГБ'], [2 ** 20, 'МБ']];

// "1,1 ГБ", "24,4 МБ": one decimal with a comma, ГБ from 1000 МБ on.
export function fileSizeText(bytes) {
  const [unit, name] = bytes >= 1000 * 2 ** 20 ? SIZE_UNITS[0] : SIZE_UNITS[1];
  return `${(bytes / unit).toLocaleString('ru-RU', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ${name}`;
}

// How Настройки name a file the user installed: «Своя модель: имя.gguf, 1,1 ГБ».
export function ownModelText(imported) {
  return `Своя модель: ${imported.file}, ${fileSizeText(imported.bytes)}`;
}

async function importInto(args, slot) {
  return invoke('import_model_file', slot === 'embed' ? { ...args, slot } : args);
}

// report(text) tells of a success, fail(text, detail) of a failure (with
// its technical detail) where it stays in view.
export async function chooseModelFile(report, fail = report) {
  const args = await chosenPathArgs();
  if (!args) return;
  try {
    const done = await importInto(args, 'chat');
    if (done) report(`Модель установлена: ${done.file}. Ответы теперь пишет она.`);
  } catch (error) {
    if (isEmbeddingModel(error.message)) {
      await offerEmbeddingSlot(args, error.message, report, fail);
      return;
    }
    const { text, detail } = explainImportFailure(error.message);
    fail(text, detail);
  }
}

async function offerEmbeddingSlot(args, detail, report, fail) {
  const yes = await confirmDialog({ title: 'Модель для поиска по смыслу', text: EMBEDDING_OFFER,
    confirm: 'Установить как модель поиска' });
  if (!yes) {
    fail('Модель для ответов не изменилась. Чтобы сменить её, выберите файл модели для разговора.', detail);
    return;
  }
  try {
    // The window takes the file it was just given instead of asking again.
    const done = await importInto({ ...args, again: true }, 'embed');
    if (done) report(`Модель поиска установлена: ${done.file}. Перезапустите программу, чтобы поиск по смыслу шёл по ней.`);
  } catch (error) {
    const { text, detail: more } = explainImportFailure(error.message);
    fail(text, more);
  }
}

async function openModelsFolder(report) {
  try {
    await invoke('open_models_folder');
  } catch (error) {
    report('Не удалось открыть папку моделей.', error.message);
  }
}

// Downloads the tier's model again; the installed file stays until the new
// one is verified.
export async function downloadAgain(report) {
  try {
    await invoke('update_model');
    await invoke('retry_model_load');
  } catch (error) {
    report('Не удалось начать скачивание заново.', error.message);
  }
}

const TIER_NAMES = { small: 'Малая', medium: 'Средняя' };

// The buttons under a failed model status, report and fail as for
// chooseModelFile; goBack, when given, returns to the size used before a
// switch, { tier } naming it. For a damaged model downloading it anew is
// the way forward, so that button is the primary one.
export function modelFileActions(status, { report, fail }, goBack = null, previousTier = null) {
  if (status.state !== 'failed') return [];
  return [el('div', { className: 'banner-actions' },
    goBack ? el('button', { type: 'button', className: 'button',
      textContent: `Вернуться к модели «${TIER_NAMES[previousTier] ?? previousTier}»`, onclick: goBack }) : null,
    isDamaged(status) ? el('button', { type: 'button', className: 'button primary', textContent: 'Скачать модель заново',
      'data-action': 'download-again', 'data-focus': 'download-again', onclick: () => downloadAgain(fail) }) : null,
    el('button', { type: 'button', className: 'button', textContent: 'Выбрать файл модели…',
      'data-focus': 'choose-model-file', onclick: () => chooseModelFile(report, fail) }),
    el('button', { type: 'button', className: 'button ghost', textContent: 'Открыть папку моделей',
      'data-focus': 'open-models-folder', onclick: () => openModelsFolder(fail) }))];
}

// The notice after a new version could not be downloaded; retry() tries
// the update again, dismiss() hides the notice.
export function updateFailedNotice(failure, explain, retry, dismiss) {
  const { text, detail } = explain(failure);
  return el('div', { className: 'notice warning', role: 'status' },
    el('p', { textContent: `Новая версия модели не скачалась — работает прежняя. ${text}` }),
    detail ? detailsOf(detail) : null,
    el('button', { type: 'button', className: 'small-button', textContent: 'Повторить обновление', onclick: retry }),
    el('button', { type: 'button', className: 'small-button', textContent: 'Скрыть', onclick: dismiss }));
}
