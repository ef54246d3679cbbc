// The banner above the chat while the model is not ready: what the model
// is doing, what the user can do about it, and what came of the last try.
// It folds to one line, and the fold is kept in the settings document.
//
// A first start without a model and without a reachable model server is
// no failure: the Справочник answers meanwhile, so the banner says that
// calmly and offers the two ways to a model. Red is kept for failures.
import { el } from './dom.js';
import { announce } from './announcer.js';
import { aboutDuration, formatAmountOf, formatMegabytes, formatSpeed } from './download.js';
import {
  RETRY_HINT, detailsOf, explainModelFailure, isCancelled, isDamaged, isServerUnreachable,
} from './status_view.js';

// A try the user asked for is shown at least this long, so that a server
// refusing at once does not look like a button that did nothing.
const TRY_SHOWN_MS = 1500;

const timeFormat = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' });

function failureTexts(error) {
  return explainModelFailure(error) ??
    { text: `Модель не удалось скачать или запустить. Чтобы попробовать снова, ${RETRY_HINT}.`, detail: String(error ?? '') };
}

// «0,6 из 1,1 ГБ, осталось около 3 мин», with the speed after it once it
// is known; the title already says what is being downloaded.
function downloadDetails(status, meter) {
  const got = status.total ? formatAmountOf(status.downloaded, status.total)
    : `получено ${formatMegabytes(status.downloaded)}`;
  const left = meter.secondsLeft(status);
  const line = left === null ? got : `${got}, осталось ${aboutDuration(left)}`;
  const speed = meter.speed();
  return speed === null ? line : `${line} · ${formatSpeed(speed)}`;
}

// A download that has really begun: its size is known.
const downloadBegun = (status) => status.state === 'downloading' && status.total > 0;

// What came of the last check, with the moment the page heard it (a
// status read back on opening was published at some unknown moment).
function checkedLine(status, checkedAt, retried) {
  const at = checkedAt ? ` — проверено в ${timeFormat.format(checkedAt)}` : '';
  if (isServerUnreachable(status)) {
    return `Сервер моделей не отвечает${at}. Проверьте подключение к интернету.`;
  }
  return retried && checkedAt ? `Ещё одна попытка в ${timeFormat.format(checkedAt)} не удалась.` : null;
}

// An import copies a file on this computer: its progress, with no network
// speed and no time left.
function copyingContents(status) {
  const bar = el('progress', { className: 'progress', max: 100, value: status.percent,
    'aria-label': 'Копирование файла модели' });
  return { tone: 'busy', title: 'Устанавливаю выбранный файл модели', summary: `${status.percent} %`,
    body: [bar,
      el('p', { className: 'banner-detail', textContent: `Копирование файла… ${status.percent} %` }),
      el('p', { className: 'banner-hint',
        textContent: 'Затем модель проверяется и запускается. Вопрос можно задать уже сейчас.' })] };
}

// { tone, title, summary, body } of the banner for the status: summary is
// what the folded line adds to the title.
function contents(status, { meter, trying, checkedAt, retried, retry, cancel, actions }) {
  if (trying) {
    const title = trying === 'server' ? 'Соединяюсь с сервером моделей…' : 'Пробую ещё раз…';
    return { tone: 'busy', title, summary: '', body: [el('progress', { className: 'progress', 'aria-label': title })] };
  }
  switch (status.state) {
    case 'downloading': {
      if (status.copying) return copyingContents(status);
      const bar = el('progress', { className: 'progress', max: 100, 'aria-label': 'Скачивание модели' });
      if (status.total) bar.value = status.percent;
      return { tone: 'busy', title: 'Скачиваю модель для ответов', summary: status.total ? `${status.percent} %` : '',
        body: [bar,
          el('p', { className: 'banner-detail', textContent: downloadDetails(status, meter) }),
          el('div', { className: 'banner-actions' },
            el('button', { type: 'button', className: 'button', onclick: cancel, textContent: 'Отменить',
              'data-focus': 'banner-download' })),
          el('p', { className: 'banner-hint',
            textContent: 'Это нужно сделать один раз. Вопрос можно задать уже сейчас — пока ответит справочник.' })] };
    }
    case 'failed': {
      // A damaged file is not helped by loading it again: downloading it
      // anew leads, and a plain try again follows.
      const damaged = isDamaged(status);
      // Named as «Отменить» is, so that the keyboard stays on the one
      // button that stops and resumes the download.
      const download = el('button', { type: 'button', className: damaged ? 'button' : 'button primary', onclick: retry,
        textContent: isServerUnreachable(status) ? 'Скачать модель' : 'Повторить', 'data-focus': 'banner-download' });
      // The banner's own button leads the row of ways to a model file.
      const row = actions.find((node) => node.classList?.contains('banner-actions'));
      const again = row?.querySelector('[data-action="download-again"]');
      if (damaged && again) again.after(download);
      else if (row) row.prepend(download);
      const buttons = row ? actions : [el('div', { className: 'banner-actions' }, download), ...actions];
      const checked = checkedLine(status, checkedAt, retried);
      if (isCancelled(status)) {
        download.textContent = 'Продолжить скачивание';
        return { tone: 'calm', title: 'Скачивание остановлено', summary: 'модель не скачана',
          body: [el('p', { textContent: 'Скачанная часть сохранена: при продолжении скачается только остальное. ' +
            'Пока отвечает справочник.' }), ...buttons] };
      }
      if (isServerUnreachable(status)) {
        return { tone: 'calm', title: 'Пока отвечает справочник', summary: 'модель не скачана',
          body: [
            el('p', { textContent: 'С моделью ответы будут полнее: она ответит своими словами именно на ваш вопрос. ' +
              'Скачайте её (нужен интернет, один раз) или выберите файл модели, который уже есть на компьютере.' }),
            ...buttons,
            el('div', { className: 'banner-check' }, el('p', { textContent: checked }),
              detailsOf(String(status.error)))] };
      }
      const { text, detail } = failureTexts(status.error);
      return { tone: 'failed', title: 'Модель не готова', summary: '',
        body: [el('p', { className: 'banner-error', textContent: text }),
          checked ? el('div', { className: 'banner-check' }, el('p', { textContent: checked })) : null,
          detail ? detailsOf(detail) : null,
          ...buttons].filter(Boolean) };
    }
    default:
      return { tone: 'busy', title: 'Запускаю модель', summary: '',
        body: [el('progress', { className: 'progress', 'aria-label': 'Запуск модели' }),
          el('p', { className: 'banner-hint', textContent: 'Обычно это занимает до минуты. Вопрос можно задать уже сейчас.' })] };
  }
}

// retry() starts the model's preparation again; onFold(folded) keeps the
// user's choice. The element is placed once; draw() fills it.
export function createModelBanner({ retry, cancel, onFold }) {
  const element = el('div', { className: 'status-banner', id: 'status-banner', role: 'region', 'aria-label': 'Модель' });
  let status = { state: 'loading' };
  let tryStarted = 0;  // when the user's try began; 0 when none is shown
  let tryKind = 'server';  // 'server' when it asks the model server, else 'again'
  let retried = false;  // the shown failure came after the user's try
  let checkedAt = null;  // when the page heard the last failure
  let timer = 0;
  let redraw = () => {};

  // The try stays on screen until its result is in and it has been seen;
  // its end is also said, since the status may read as it did before.
  const seen = () => Date.now() - tryStarted >= TRY_SHOWN_MS;
  function endTryIfDone() {
    if (!tryStarted || status.state !== 'failed' || !seen()) return;
    tryStarted = 0;
    announce(checkedLine(status, checkedAt, retried) ?? failureTexts(status.error).text);
  }

  async function tryAgain() {
    tryStarted = Date.now();
    tryKind = isServerUnreachable(status) ? 'server' : 'again';
    retried = true;
    clearTimeout(timer);
    timer = setTimeout(() => {
      endTryIfDone();
      redraw();
    }, TRY_SHOWN_MS);
    redraw();
    await retry();
  }

  return {
    element,
    // Feeds each status; heard: it came as an event just now.
    update(next, heard) {
      status = next;
      if (next.state === 'failed' && heard) checkedAt = new Date();
      if (next.state === 'ready' || downloadBegun(next)) {
        tryStarted = 0;
        retried = false;
      }
      endTryIfDone();
    },
    // folded: the user's choice; actions: the model-file buttons for the
    // status; onRedraw: how the page redraws, for the end of a try.
    draw({ folded, actions, meter, onRedraw }) {
      redraw = onRedraw;
      element.hidden = status.state === 'ready';
      if (element.hidden) {
        element.replaceChildren();
        return;
      }
      const shown = contents(status, { meter, trying: tryStarted > 0 && tryKind, checkedAt, retried, retry: tryAgain,
        cancel, actions });
      const fold = el('button', { type: 'button', className: 'small-button banner-fold',
        'aria-expanded': folded ? 'false' : 'true', 'aria-controls': 'status-banner',
        textContent: folded ? 'Развернуть' : 'Свернуть', 'data-focus': 'banner-fold',
        onclick: () => onFold(!folded) });
      // Folded, only the head shows; the rest stays in place, hidden.
      element.className = `status-banner ${shown.tone}${folded ? ' folded' : ''}`;
      element.replaceChildren(
        el('div', { className: 'banner-head' },
          el('p', { className: 'banner-title' }, shown.title,
            folded && shown.summary ? el('span', { className: 'banner-summary', textContent: ` · ${shown.summary}` }) : null),
          fold),
        ...shown.body.filter(Boolean));
    },
  };
}
