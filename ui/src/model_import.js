// What the user can do when the model is missing or does not start: use a
// GGUF file already on the disk, open the models folder, or have a damaged
// model downloaded again through the safe path (the working file is
// replaced only once the new one is verified). Also the notice shown when a
// new version could not be downloaded and the previous one kept working.
import { invoke, nativeShell } from './channel.js';
import { el } from './dom.js';
import { promptDialog } from './dialogs.js';
import { detailsOf } from './status_view.js';

// { text, detail } for a failed import.
export function explainImportFailure(error) {
  const detail = String(error ?? '');
  if (detail.startsWith('Это не файл модели GGUF')) {
    return { text: 'Это не файл модели GGUF. Выберите файл модели с расширением .gguf.', detail };
  }
  if (detail.startsWith('Не хватает места на диске')) {
    return { text: `${detail}. Освободите место и выберите файл снова.`, detail: null };
  }
  if (detail.startsWith('load_from_file(')) {
    return { text: 'Этот файл модели не запускается: он повреждён или не подходит. Выберите другой файл.', detail };
  }
  return { text: 'Не удалось установить файл модели. Попробуйте ещё раз.', detail };
}

// The window asks with the system's file dialog; in a plain browser under
// the development server the path is typed in.
async function chosenPathArgs() {
  if (nativeShell) return {};
  const path = await promptDialog({ title: 'Выбрать файл модели', label: 'Путь к файлу модели (.gguf)',
    value: '', confirm: 'Выбрать' });
  return path ? { path } : null;
}

// report(text, detail) shows a failure.
export async function chooseModelFile(report) {
  const args = await chosenPathArgs();
  if (!args) return;
  try {
    await invoke('import_model_file', args);
  } catch (error) {
    const { text, detail } = explainImportFailure(error.message);
    report(text, detail);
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

const isDamaged = (status) => String(status.error ?? '').startsWith('load_from_file(');

const TIER_NAMES = { small: 'Малая', medium: 'Средняя' };

// The buttons under a failed model status; goBack, when given, returns to
// the size used before a switch, { tier } naming it.
export function modelFileActions(status, report, goBack = null, previousTier = null) {
  if (status.state !== 'failed') return [];
  return [el('div', { className: 'banner-actions' },
    goBack ? el('button', { type: 'button', className: 'button',
      textContent: `Вернуться к модели «${TIER_NAMES[previousTier] ?? previousTier}»`, onclick: goBack }) : null,
    isDamaged(status) ? el('button', { type: 'button', className: 'button', textContent: 'Скачать модель заново',
      onclick: () => downloadAgain(report) }) : null,
    el('button', { type: 'button', className: 'button', textContent: 'Выбрать файл модели…',
      onclick: () => chooseModelFile(report) }),
    el('button', { type: 'button', className: 'button ghost', textContent: 'Открыть папку моделей',
      onclick: () => openModelsFolder(report) }))];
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
